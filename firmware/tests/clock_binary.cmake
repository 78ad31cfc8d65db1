# The host firmware's clock chips, genlock reference and timecode as a user
# sees them with linkpeer (host build only: linkpeer is a Linux program).
if(NOT CMAKE_CROSSCOMPILING)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    add_test(NAME fw_clock_binary
        COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/clock_binary_check.py
            $<TARGET_FILE:lumivant-firmware> $<TARGET_FILE:linkpeer>)
    set_tests_properties(fw_clock_binary PROPERTIES TIMEOUT 180)
endif()
