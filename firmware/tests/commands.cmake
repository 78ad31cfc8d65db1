# The console command tests: the firmware with linkpeer as Linux, the host
# eFuse model, and link-time spies on the drivers the commands call (so the
# tests see the calls whether or not the driver itself is built yet).
set(COMMANDS_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/commands)
file(GLOB COMMANDS_TEST_SOURCES CONFIGURE_DEPENDS ${COMMANDS_TEST_DIR}/*.cpp)
file(STRINGS ${COMMANDS_TEST_DIR}/spies.cpp COMMANDS_SPY_LINES REGEX "^WRAP\\(_Z")
set(COMMANDS_WRAPS "")
foreach(line IN LISTS COMMANDS_SPY_LINES)
    string(REGEX REPLACE "^WRAP\\((_Z[A-Za-z0-9_]+),.*" "\\1" sym "${line}")
    list(APPEND COMMANDS_WRAPS "-Wl,--wrap=${sym}")
endforeach()

add_executable(fw_commands_tests ${COMMANDS_TEST_SOURCES})
target_include_directories(fw_commands_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${COMMANDS_TEST_DIR})
target_link_libraries(fw_commands_tests PRIVATE fw_src fw_platform fw_config linkpeer_lib GTest::gtest_main)
target_compile_options(fw_commands_tests PRIVATE -fexceptions -frtti)
target_link_options(fw_commands_tests PRIVATE ${COMMANDS_WRAPS})
gtest_discover_tests(fw_commands_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120)
