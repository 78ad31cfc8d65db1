# The NetworkManager client against the mock on a private bus.
file(GLOB RECORDER_NM_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/nm/*.cpp)
add_executable(recorder_nm_tests ${RECORDER_NM_TEST_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/link/link_test_support.cpp)
target_include_directories(recorder_nm_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/link)
target_compile_options(recorder_nm_tests PRIVATE ${RECORDER_WARNINGS})
target_link_libraries(recorder_nm_tests PRIVATE recorder_testsupport sim_board sim_nm GTest::gtest_main)
gtest_discover_tests(recorder_nm_tests
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 120 LABELS recorder)
