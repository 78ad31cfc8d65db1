# Every command the firmware sources define, checked against what the linker
# kept: in the test binaries by a test (this file, included by the test
# CMakeLists, generates the list), in the bare-metal image after its link
# (run with -P and ELF/NM set).
if(CMAKE_SCRIPT_MODE_FILE)
    file(GLOB_RECURSE _sources ${SRC_DIR}/*.cpp)
    list(SORT _sources)
    set(_names "")
    foreach(src IN LISTS _sources)
        file(STRINGS ${src} _rows REGEX "^[ \t]*LUMIVANT_CMD\\([ \t]*[a-z0-9_]+")
        foreach(row IN LISTS _rows)
            string(REGEX REPLACE "^[ \t]*LUMIVANT_CMD\\([ \t]*([a-z0-9_]+).*" "\\1" _name "${row}")
            list(APPEND _names ${_name})
        endforeach()
    endforeach()

    if(DEFINED ELF)
        execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE _syms RESULT_VARIABLE _rc)
        if(NOT _rc EQUAL 0)
            message(FATAL_ERROR "cannot list the symbols of ${ELF}")
        endif()
        set(_missing "")
        foreach(name IN LISTS _names)
            if(NOT _syms MATCHES " __lumivant_cmd_${name}\n")
                list(APPEND _missing ${name})
            endif()
        endforeach()
        if(_missing)
            message(FATAL_ERROR "commands missing from ${ELF}: ${_missing}")
        endif()
        return()
    endif()

    set(_out "")
    foreach(name IN LISTS _names)
        string(APPEND _out "\"${name}\",\n")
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
