lumivant_fuzz_target(recorder_file_meta LIBS recorder_core sim_disks)
target_compile_definitions(fuzz_recorder_file_meta PRIVATE
    FILE_ENGINE_DISK_FALLBACK="${CMAKE_BINARY_DIR}/sim-disks")
# Every request the engine gives the kernel is looked at on its way.
target_link_options(fuzz_recorder_file_meta PRIVATE -Wl,--wrap=io_submit)
