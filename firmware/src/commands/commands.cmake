# Build-time settings of the console commands.

# The service password reaches the one source that compares it as byte
# values, so no character of it can change the meaning of the source.
include(${CMAKE_CURRENT_LIST_DIR}/password.cmake)
set(LUMIVANT_SERVICE_PASSWORD "Kd58Mv2" CACHE STRING
    "Service password of factory_reset, invtry_erase and userfuse_w (7 characters)")
lumivant_password_bytes("${LUMIVANT_SERVICE_PASSWORD}" _pw_bytes)
set_property(SOURCE ${FW_DIR}/src/commands/password.cpp APPEND PROPERTY
    COMPILE_DEFINITIONS "LUMIVANT_SERVICE_PASSWORD_BYTES=${_pw_bytes}")

# The address `fw_update` tells the operator to reach the update server on.
set(LUMIVANT_UPDATE_SERVER "192.168.0.10" CACHE STRING
    "Address of the update server printed by fw_update")
if(NOT LUMIVANT_UPDATE_SERVER MATCHES "^[A-Za-z0-9.:-]+$")
    message(FATAL_ERROR "LUMIVANT_UPDATE_SERVER must be a host name or address")
endif()
set_property(SOURCE ${FW_DIR}/src/commands/core.cpp APPEND PROPERTY
    COMPILE_DEFINITIONS "LUMIVANT_UPDATE_SERVER=\"${LUMIVANT_UPDATE_SERVER}\"")
