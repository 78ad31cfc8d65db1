# The file engine moves frames to and from the disks with Linux native AIO.
target_link_libraries(recorder_core PUBLIC aio)
target_link_libraries(recorder_core_checked PUBLIC aio)
