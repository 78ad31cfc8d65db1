# The control server against a plain socket client and a link-time double
# of the videobuf engine.
add_executable(ctrl_tests
    ${CMAKE_CURRENT_SOURCE_DIR}/ctrl/ctrl_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ctrl/ctrl_client.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ctrl/engine_calls.cpp)
target_compile_options(ctrl_tests PRIVATE ${RECORDER_WARNINGS})
target_link_libraries(ctrl_tests PRIVATE recorder_testsupport GTest::gtest_main)
gtest_discover_tests(ctrl_tests
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 120 LABELS recorder)

# The same server in front of the real engine, device and disk images.
add_executable(ctrl_engine_tests
    ${CMAKE_CURRENT_SOURCE_DIR}/ctrl/ctrl_engine_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ctrl/ctrl_client.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/videobuf/engine_fixture.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/support/disk_image_fixture.cpp)
target_include_directories(ctrl_engine_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/videobuf)
target_compile_options(ctrl_engine_tests PRIVATE ${RECORDER_WARNINGS})
target_compile_definitions(ctrl_engine_tests PRIVATE VIDEOBUF_DISK_FALLBACK="${CMAKE_BINARY_DIR}/sim-disks")
target_link_libraries(ctrl_engine_tests PRIVATE recorder_testsupport sim_videobuf sim_disks GTest::gtest_main)
gtest_discover_tests(ctrl_engine_tests
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 120 LABELS recorder)
