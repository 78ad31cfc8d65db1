# Golden tables of the tone-curve maths: generated at build time by an
# independent reference (Python, standard library only) into the build tree.
# The firmware tests read them by absolute path, which qemu-arm sees too.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(MATHS_TABLE_DIR ${CMAKE_CURRENT_BINARY_DIR}/maths_tables)
add_custom_command(
    OUTPUT ${MATHS_TABLE_DIR}/index.txt
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/gen_maths_tables.py ${MATHS_TABLE_DIR}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/gen_maths_tables.py
    COMMENT "Generating the tone-curve golden tables"
    VERBATIM)
add_custom_target(maths_tables ALL DEPENDS ${MATHS_TABLE_DIR}/index.txt)
add_dependencies(fw_tests maths_tables)
target_compile_definitions(fw_tests PRIVATE MATHS_TABLE_DIR="${MATHS_TABLE_DIR}")
