# The chain tests spy on the block drivers through link-time wraps, so that
# they keep working when the drivers replace their stand-ins. The wrapped
# symbols are the ones chain/chain_spy.cpp defines wrappers for.
set(CHAIN_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/chain)
file(GLOB CHAIN_TEST_SOURCES CONFIGURE_DEPENDS ${CHAIN_TEST_DIR}/*.cpp)
file(STRINGS ${CHAIN_TEST_DIR}/chain_spy.cpp CHAIN_SPY_LINES REGEX "^SPY\\(_Z")
set(CHAIN_WRAPS "")
foreach(line IN LISTS CHAIN_SPY_LINES)
    string(REGEX REPLACE "^SPY\\((_Z[A-Za-z0-9_]+),.*" "\\1" sym "${line}")
    list(APPEND CHAIN_WRAPS "-Wl,--wrap=${sym}")
endforeach()

add_executable(fw_chain_tests ${CHAIN_TEST_SOURCES})
target_include_directories(fw_chain_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CHAIN_TEST_DIR})
target_link_libraries(fw_chain_tests PRIVATE fw_src fw_platform fw_config GTest::gtest_main)
target_compile_options(fw_chain_tests PRIVATE -fexceptions -frtti)
target_link_options(fw_chain_tests PRIVATE ${CHAIN_WRAPS})
gtest_discover_tests(fw_chain_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120)
