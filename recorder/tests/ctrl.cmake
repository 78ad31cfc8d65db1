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
