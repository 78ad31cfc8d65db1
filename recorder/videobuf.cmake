# The videobuf engine speaks the video buffer device's interface.
target_include_directories(recorder_core PUBLIC ${CMAKE_SOURCE_DIR}/kernel/videobuf)
target_include_directories(recorder_core_checked PUBLIC ${CMAKE_SOURCE_DIR}/kernel/videobuf)
