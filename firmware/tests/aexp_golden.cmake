# Golden values of the auto-exposure and white-balance stages: generated at
# build time by an independent model (Python, standard library only) into a
# header the firmware tests compare with.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(AEXP_GOLDEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/aexp_golden)
add_custom_command(
    OUTPUT ${AEXP_GOLDEN_DIR}/aexp_golden.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${AEXP_GOLDEN_DIR}
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/gen_aexp_golden.py ${AEXP_GOLDEN_DIR}/aexp_golden.h
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/gen_aexp_golden.py
    COMMENT "Generating the auto-exposure golden values"
    VERBATIM)
add_custom_target(aexp_golden DEPENDS ${AEXP_GOLDEN_DIR}/aexp_golden.h)
add_dependencies(fw_tests aexp_golden)
target_include_directories(fw_tests PRIVATE ${AEXP_GOLDEN_DIR})
