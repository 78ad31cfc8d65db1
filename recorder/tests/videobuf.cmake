# Videobuf engine tests: the engine against the simulated video buffer
# device in-process and real AIO on sparse disk images under each root.
add_executable(videobuf_engine_tests
    ${CMAKE_CURRENT_SOURCE_DIR}/videobuf/engine_fixture.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/support/disk_image_fixture.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/videobuf/engine_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/videobuf/playback_test.cpp)
target_compile_options(videobuf_engine_tests PRIVATE ${RECORDER_WARNINGS})
target_compile_definitions(videobuf_engine_tests PRIVATE VIDEOBUF_DISK_FALLBACK="${CMAKE_BINARY_DIR}/sim-disks")
target_link_libraries(videobuf_engine_tests PRIVATE recorder_testsupport sim_videobuf sim_disks GTest::gtest_main)
gtest_discover_tests(videobuf_engine_tests
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 120 LABELS recorder)
