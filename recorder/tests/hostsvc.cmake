# The firmware's host services (settings store, identity and inventory,
# power and maintenance) against a scripted firmware end. File system calls
# of the store pass through link-time seams that record their order and
# inject failures.
file(GLOB RECORDER_HOSTSVC_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/hostsvc/*.cpp)
add_executable(recorder_hostsvc_tests ${RECORDER_HOSTSVC_TEST_SOURCES}
    ${CMAKE_CURRENT_SOURCE_DIR}/link/link_test_support.cpp)
target_include_directories(recorder_hostsvc_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/hostsvc ${CMAKE_CURRENT_SOURCE_DIR}/link)
target_compile_options(recorder_hostsvc_tests PRIVATE ${RECORDER_WARNINGS})
target_link_options(recorder_hostsvc_tests PRIVATE
    -Wl,--wrap=fsync -Wl,--wrap=rename -Wl,--wrap=write -Wl,--wrap=pwrite)
target_link_libraries(recorder_hostsvc_tests PRIVATE recorder_testsupport sim_board GTest::gtest_main)
gtest_discover_tests(recorder_hostsvc_tests
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 60 LABELS recorder)
