# The camera command tests: the whole firmware with its real drivers on the
# board models and linkpeer as Linux, one binary for every command family
# (and the cross-family tests) in camera/.
set(CAMERA_TEST_DIR ${CMAKE_CURRENT_SOURCE_DIR}/camera)
file(GLOB CAMERA_TEST_SOURCES CONFIGURE_DEPENDS ${CAMERA_TEST_DIR}/*.cpp)

add_executable(fw_camera_tests ${CAMERA_TEST_SOURCES})
target_include_directories(fw_camera_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CAMERA_TEST_DIR})
target_link_libraries(fw_camera_tests PRIVATE fw_src fw_platform fw_config linkpeer_lib GTest::gtest_main)
target_compile_options(fw_camera_tests PRIVATE -fexceptions -frtti)
gtest_discover_tests(fw_camera_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120)
