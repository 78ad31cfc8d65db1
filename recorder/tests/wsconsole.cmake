# The network console of the shipped program: real websocket clients, the
# simulated board served in-process and a scripted firmware end that answers
# when the test says.
add_executable(recorder_wsconsole_tests
    ${CMAKE_CURRENT_SOURCE_DIR}/wsconsole/wsconsole_program_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/link/ws_test_client.cpp)
target_include_directories(recorder_wsconsole_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/link)
target_compile_options(recorder_wsconsole_tests PRIVATE ${RECORDER_WARNINGS})
target_compile_definitions(recorder_wsconsole_tests PRIVATE DKX_VIDEOBUF_APP="$<TARGET_FILE:dkx-videobuf-app>")
target_link_libraries(recorder_wsconsole_tests PRIVATE sim_board_testsupport GTest::gtest_main)
add_dependencies(recorder_wsconsole_tests dkx-videobuf-app)
# Each test waits out the 5 s a waiting client is given at most once, and a
# program end that takes many seconds on a loaded machine.
gtest_discover_tests(recorder_wsconsole_tests
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 400 LABELS recorder)
