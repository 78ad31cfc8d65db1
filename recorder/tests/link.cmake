# The firmware link: receive path over a socket pair with the scripted
# firmware end, bring-up against the simulated board in-process.
file(GLOB RECORDER_LINK_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/link/*.cpp)
add_executable(recorder_link_tests ${RECORDER_LINK_TEST_SOURCES} ${RECORDER_ALLOC_PROBE})
target_include_directories(recorder_link_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/link)
target_compile_options(recorder_link_tests PRIVATE ${RECORDER_WARNINGS})
target_link_libraries(recorder_link_tests PRIVATE recorder_testsupport sim_board GTest::gtest_main)
# Above the sum of a test's own deadlines: a start and a stop of the board's
# firmware may take 20 s each on a loaded machine.
gtest_discover_tests(recorder_link_tests
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 120 LABELS recorder)

# Test stand-ins stay out of the shipped program.
add_test(NAME recorder_program_has_no_test_stand_ins
    COMMAND sh -c "! nm -C \"$1\" | grep -w handle_unbuilt" sh $<TARGET_FILE:dkx-videobuf-app>)
set_tests_properties(recorder_program_has_no_test_stand_ins PROPERTIES TIMEOUT 60 LABELS recorder)
