# The runnable firmware as a user drives it: lines on standard input (and a
# pseudo-terminal for console 1), replies on standard output. Runs the ARM
# build under its emulator.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_emulator "")
if(CMAKE_CROSSCOMPILING_EMULATOR)
    set(_emulator --emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
endif()
add_test(NAME fw_host_binary
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/host_binary_check.py
        ${_emulator} $<TARGET_FILE:lumivant-firmware>)
set_tests_properties(fw_host_binary PROPERTIES TIMEOUT 120)
