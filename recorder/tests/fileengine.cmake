# File engine tests: a binary of their own, because io_setup, io_submit,
# io_getevents, rename, sync and fsync are wrapped at link time for fault
# injection and to see what is flushed. They run real AIO against sparse
# disk images under each test's root.
file(GLOB FILE_ENGINE_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fileengine/*.cpp)
list(APPEND FILE_ENGINE_TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/support/disk_image_fixture.cpp)
add_executable(file_engine_tests ${FILE_ENGINE_TEST_SOURCES})
target_compile_options(file_engine_tests PRIVATE ${RECORDER_WARNINGS})
target_compile_definitions(file_engine_tests PRIVATE
    FILE_ENGINE_DISK_FALLBACK="${CMAKE_BINARY_DIR}/sim-disks")
target_link_libraries(file_engine_tests PRIVATE recorder_testsupport sim_disks GTest::gtest_main)
target_link_options(file_engine_tests PRIVATE -Wl,--wrap=io_submit -Wl,--wrap=io_getevents -Wl,--wrap=io_setup
    -Wl,--wrap=rename -Wl,--wrap=sync -Wl,--wrap=fsync)
# The disks stall for seconds at times: generous time-outs, no fixed sleeps.
gtest_discover_tests(file_engine_tests
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 120 LABELS recorder)

# The same tests under ThreadSanitizer (named tsan.*), each in a process of
# its own as above. The engine and its few dependencies are compiled from
# source here, since the recorder's test libraries carry AddressSanitizer.
add_executable(file_engine_tests_tsan
    ${FILE_ENGINE_TEST_SOURCES}
    ${CMAKE_SOURCE_DIR}/recorder/src/file_engine.cpp
    ${CMAKE_SOURCE_DIR}/recorder/src/mainloop.cpp
    ${CMAKE_SOURCE_DIR}/recorder/src/utilities.cpp
    ${CMAKE_SOURCE_DIR}/libs/src/logger.cpp
    ${CMAKE_SOURCE_DIR}/libs/src/system.cpp
    ${CMAKE_SOURCE_DIR}/libs/src/camera_root.cpp
    ${CMAKE_SOURCE_DIR}/libs/src/command.cpp
    ${CMAKE_SOURCE_DIR}/libs/tests/support/libs_test_support.cpp
    ${CMAKE_SOURCE_DIR}/sim/disks/disk_images.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/support/mainloop_pump.cpp)
target_include_directories(file_engine_tests_tsan PRIVATE
    ${CMAKE_SOURCE_DIR}/recorder/src
    ${CMAKE_SOURCE_DIR}/libs/include
    ${CMAKE_SOURCE_DIR}/libs/tests/support
    ${CMAKE_CURRENT_SOURCE_DIR}/support
    ${CMAKE_SOURCE_DIR}/sim/disks)
target_compile_options(file_engine_tests_tsan PRIVATE ${RECORDER_WARNINGS} -fsanitize=thread -g)
target_compile_definitions(file_engine_tests_tsan PRIVATE
    FILE_ENGINE_DISK_FALLBACK="${CMAKE_BINARY_DIR}/sim-disks")
target_link_options(file_engine_tests_tsan PRIVATE -fsanitize=thread
    -Wl,--wrap=io_submit -Wl,--wrap=io_getevents -Wl,--wrap=io_setup -Wl,--wrap=vsyslog
    -Wl,--wrap=rename -Wl,--wrap=sync -Wl,--wrap=fsync)
target_link_libraries(file_engine_tests_tsan PRIVATE aio GTest::gtest_main Threads::Threads)
gtest_discover_tests(file_engine_tests_tsan
    TEST_PREFIX tsan.
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT 120 LABELS recorder
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1")
