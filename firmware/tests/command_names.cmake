# Every command the firmware sources define, for the test that checks that
# the linker kept them all. Included by the test CMakeLists; run with -P at
# build time to scan the sources.
if(CMAKE_SCRIPT_MODE_FILE)
    file(GLOB_RECURSE _sources ${SRC_DIR}/*.cpp)
    list(SORT _sources)
    set(_out "")
    foreach(src IN LISTS _sources)
        file(STRINGS ${src} _rows REGEX "^[ \t]*LUMIVANT_CMD\\([ \t]*[a-z0-9_]+")
        foreach(row IN LISTS _rows)
            string(REGEX REPLACE "^[ \t]*LUMIVANT_CMD\\([ \t]*([a-z0-9_]+).*" "\\1" _name "${row}")
            string(APPEND _out "\"${_name}\",\n")
        endforeach()
    endforeach()
    file(WRITE ${OUT}.tmp "${_out}")
    file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
    return()
endif()

file(GLOB_RECURSE _fw_cmd_sources CONFIGURE_DEPENDS ${FW_DIR}/src/*.cpp)
set(_names ${CMAKE_CURRENT_BINARY_DIR}/generated/fw_command_names.inc)
add_custom_command(OUTPUT ${_names}
    COMMAND ${CMAKE_COMMAND} -DSRC_DIR=${FW_DIR}/src -DOUT=${_names}
        -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${_fw_cmd_sources} ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Listing the firmware's console commands")
target_sources(fw_tests PRIVATE ${_names})
target_include_directories(fw_tests PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
