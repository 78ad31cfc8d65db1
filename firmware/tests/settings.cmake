# The settings tests spy on their collaborators through link-time wraps, so
# they have a binary of their own. The wrapped symbols are the ones spy.cpp
# defines wrappers for.
set(SETTINGS_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/settings)
file(GLOB SETTINGS_TEST_SOURCES CONFIGURE_DEPENDS ${SETTINGS_TEST_DIR}/*.cpp)
file(STRINGS ${SETTINGS_TEST_DIR}/spy.cpp SETTINGS_SPY_LINES REGEX "^SPY\\(_Z")
set(SETTINGS_WRAPS "")
foreach(line IN LISTS SETTINGS_SPY_LINES)
    string(REGEX REPLACE "^SPY\\((_Z[A-Za-z0-9_]+),.*" "\\1" sym "${line}")
    list(APPEND SETTINGS_WRAPS "-Wl,--wrap=${sym}")
endforeach()

add_executable(fw_settings_tests ${SETTINGS_TEST_SOURCES})
target_include_directories(fw_settings_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${SETTINGS_TEST_DIR})
target_link_libraries(fw_settings_tests PRIVATE fw_src fw_platform fw_config linkpeer_lib GTest::gtest_main)
target_compile_options(fw_settings_tests PRIVATE -fexceptions -frtti)
target_link_options(fw_settings_tests PRIVATE ${SETTINGS_WRAPS})
gtest_discover_tests(fw_settings_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120)
