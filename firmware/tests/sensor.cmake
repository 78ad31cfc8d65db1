# The sensor's gain codes over the whole range, generated at build time by an
# independent reference (Python, standard library only).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(SENSOR_TABLE_DIR ${CMAKE_CURRENT_BINARY_DIR}/sensor_tables)
add_custom_command(
    OUTPUT ${SENSOR_TABLE_DIR}/gain_codes.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${SENSOR_TABLE_DIR}
    COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/gen_gain_table.py ${SENSOR_TABLE_DIR}/gain_codes.h
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/gen_gain_table.py
    COMMENT "Generating the sensor gain codes"
    VERBATIM)
add_custom_target(sensor_tables ALL DEPENDS ${SENSOR_TABLE_DIR}/gain_codes.h)
add_dependencies(fw_tests sensor_tables)
target_include_directories(fw_tests PRIVATE ${SENSOR_TABLE_DIR})
