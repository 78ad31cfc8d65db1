lumivant_fuzz_target(recorder_rpmsg LIBS recorder_core)
target_include_directories(fuzz_recorder_rpmsg PRIVATE ${CMAKE_SOURCE_DIR}/recorder/tests/support)
# The receive path's reads, watchdog re-arms and loop exits, observed on the way.
target_link_options(fuzz_recorder_rpmsg PRIVATE
    -Wl,--wrap=_ZN10vqe_common7devReadEiPvm -Wl,--wrap=_Z11timer_rearmmi -Wl,--wrap=_Z13mainloop_exitj)
