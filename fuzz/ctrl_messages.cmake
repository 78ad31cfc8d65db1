# Control socket messages into the real server and videobuf engine.
lumivant_fuzz_target(ctrl_messages SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/support/engine_root.cpp
    LIBS recorder_core_checked sim_videobuf sim_disks)
target_compile_definitions(fuzz_ctrl_messages PRIVATE FUZZ_DISK_FALLBACK="${CMAKE_BINARY_DIR}/sim-disks")
