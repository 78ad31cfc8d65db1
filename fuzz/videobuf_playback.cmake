# Playback requests, reader steps and completions into the videobuf engine
# with recorded buffers on small disk images.
lumivant_fuzz_target(videobuf_playback LIBS recorder_core_checked sim_videobuf sim_disks)
target_compile_definitions(fuzz_videobuf_playback PRIVATE FUZZ_DISK_FALLBACK="${CMAKE_BINARY_DIR}/sim-disks")
