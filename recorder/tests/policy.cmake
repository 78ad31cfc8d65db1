# Start-up and exit policy, run in-process through the cycle with a scripted
# firmware link in place of the real one.
add_executable(recorder_policy_tests
    ${CMAKE_CURRENT_SOURCE_DIR}/policy/app_policy_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/policy/lumivant_double.cpp
    ${RECORDER_ALLOC_PROBE})
target_compile_options(recorder_policy_tests PRIVATE ${RECORDER_WARNINGS})
target_link_libraries(recorder_policy_tests PRIVATE recorder_testsupport GTest::gtest_main)
gtest_discover_tests(recorder_policy_tests
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 60 LABELS recorder)
