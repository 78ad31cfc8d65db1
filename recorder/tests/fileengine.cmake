# File engine tests: a binary of their own, because io_submit and
# io_getevents are wrapped at link time for fault injection. They run real
# AIO against sparse disk images under each test's root.
file(GLOB FILE_ENGINE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fileengine/*.cpp)
add_executable(file_engine_tests ${FILE_ENGINE_TEST_SOURCES})
target_compile_options(file_engine_tests PRIVATE ${RECORDER_WARNINGS})
target_compile_definitions(file_engine_tests PRIVATE
    FILE_ENGINE_DISK_FALLBACK="${CMAKE_BINARY_DIR}/sim-disks")
target_link_libraries(file_engine_tests PRIVATE recorder_testsupport sim_disks GTest::gtest_main)
target_link_options(file_engine_tests PRIVATE -Wl,--wrap=io_submit -Wl,--wrap=io_getevents)
# The disks stall for seconds at times: generous time-outs, no fixed sleeps.
gtest_discover_tests(file_engine_tests
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 120 LABELS recorder)
