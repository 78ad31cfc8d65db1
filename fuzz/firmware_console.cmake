# The test-only command rows come with the firmware's own test file.
lumivant_fuzz_target(firmware_console
    SOURCES ${CMAKE_SOURCE_DIR}/firmware/tests/test_rows_test.cpp
    LIBS fw_src fw_platform fw_config)
target_include_directories(fuzz_firmware_console PRIVATE ${CMAKE_SOURCE_DIR}/firmware/tests)
