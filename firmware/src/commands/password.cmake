# lumivant_password_bytes(VALUE OUT): checks a service password setting and
# gives its bytes as a C initialiser list ("0x4b,0x64,..."). It must have
# exactly 7 characters, none a blank, tab or quote, so that it types as one
# console token; anything else stops the configuration.
function(lumivant_password_bytes value out)
    string(LENGTH "${value}" len)
    if(NOT len EQUAL 7 OR value MATCHES "[ \t\"';]")
        message(FATAL_ERROR "LUMIVANT_SERVICE_PASSWORD must have exactly 7 characters, "
            "none a blank, tab or quote")
    endif()
    set(bytes "")
    foreach(i RANGE 0 6)
        string(SUBSTRING "${value}" ${i} 1 c)
        string(HEX "${c}" hex)
        string(LENGTH "${hex}" hex_len)
        if(NOT hex_len EQUAL 2)
            message(FATAL_ERROR "LUMIVANT_SERVICE_PASSWORD must be plain ASCII")
        endif()
        list(APPEND bytes "0x${hex}")
    endforeach()
    list(JOIN bytes "," bytes)
    set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

# Script mode (the configuration check's own test): cmake -DVALUE=... -P
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED VALUE)
    lumivant_password_bytes("${VALUE}" bytes)
    message(STATUS "${bytes}")
endif()
