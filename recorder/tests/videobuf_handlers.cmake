# Video buffer request handlers through the receive path, with a link-time
# double of the videobuf engine in place of the real one.
add_executable(videobuf_handler_tests
    ${CMAKE_CURRENT_SOURCE_DIR}/videobuf_handlers/handlers_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/videobuf_handlers/engine_double.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/videobuf_handlers/ssd_busy_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/link/link_test_support.cpp)
target_include_directories(videobuf_handler_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/link)
target_compile_options(videobuf_handler_tests PRIVATE ${RECORDER_WARNINGS})
target_link_libraries(videobuf_handler_tests PRIVATE recorder_testsupport sim_board GTest::gtest_main)
gtest_discover_tests(videobuf_handler_tests
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 60 LABELS recorder)
