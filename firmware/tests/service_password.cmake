# The password setting is checked when the build is configured: these
# values stop it, the default passes.
set(_pw_script ${FW_DIR}/src/commands/password.cmake)
add_test(NAME service_password_setting_default
    COMMAND ${CMAKE_COMMAND} -DVALUE=Kd58Mv2 -P ${_pw_script})
set_tests_properties(service_password_setting_default PROPERTIES
    PASS_REGULAR_EXPRESSION "0x4b,0x64,0x35,0x38,0x4d,0x76,0x32" TIMEOUT 30)
foreach(_case "short=Kd58Mv" "long=Kd58Mv22" "blank=Kd5 Mv2" "tab=Kd5\tMv2"
        "dquote=Kd5\"Mv2" "squote=Kd5'Mv2" "empty=")
    string(REGEX REPLACE "=.*" "" _name "${_case}")
    string(REGEX REPLACE "^[^=]*=" "" _value "${_case}")
    add_test(NAME service_password_setting_refused_${_name}
        COMMAND ${CMAKE_COMMAND} "-DVALUE=${_value}" -P ${_pw_script})
    set_tests_properties(service_password_setting_refused_${_name} PROPERTIES
        WILL_FAIL TRUE TIMEOUT 30)
endforeach()
