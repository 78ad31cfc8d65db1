# The runnable firmware closing its exposure and white-balance loops on the
# scene model, linked to linkpeer (host tree only: linkpeer is a host tool).
if(NOT CMAKE_CROSSCOMPILING)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME fw_scene_loop
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/scene_loop_check.py
            $<TARGET_FILE:lumivant-firmware> $<TARGET_FILE:linkpeer>)
    set_tests_properties(fw_scene_loop PROPERTIES TIMEOUT 240)
endif()
