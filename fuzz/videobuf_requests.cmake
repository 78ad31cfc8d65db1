# Video buffer requests through the receive path into the engine and the
# simulated device (disk images go to the fuzz tree when /tmp is tmpfs).
lumivant_fuzz_target(videobuf_requests SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/support/engine_root.cpp
    LIBS recorder_core_checked sim_videobuf sim_disks)
target_compile_definitions(fuzz_videobuf_requests PRIVATE FUZZ_DISK_FALLBACK="${CMAKE_BINARY_DIR}/sim-disks")
