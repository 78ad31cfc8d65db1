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

# The same comparison on the bare-metal core: the maths compiled for the
# Cortex-R5 as the firmware image is, linked with newlib's semihosting
# start-up, run under qemu-system-arm on an R5F core, reading the tables from
# this build tree. Built from the host tree because only it runs tests.
if(LUMIVANT_TARGET STREQUAL "host")
    find_program(MATHS_R5_CXX arm-none-eabi-g++)
    find_program(MATHS_QEMU_SYSTEM_ARM qemu-system-arm)
    if(MATHS_R5_CXX AND MATHS_QEMU_SYSTEM_ARM)
        file(GLOB MATHS_R5_SOURCES CONFIGURE_DEPENDS ${FW_DIR}/src/maths/*.cpp)
        set(MATHS_R5_ELF ${CMAKE_CURRENT_BINARY_DIR}/maths_golden_r5.elf)
        set(MATHS_R5_RUNNER
            ${CMAKE_CURRENT_SOURCE_DIR}/maths_golden_semihost.S
            ${CMAKE_CURRENT_SOURCE_DIR}/maths_golden_semihost.cpp)
        add_custom_command(
            OUTPUT ${MATHS_R5_ELF}
            COMMAND ${MATHS_R5_CXX} -mcpu=cortex-r5 -mfloat-abi=hard -mfpu=vfpv3-d16 -Os -std=c++17
                ${FW_COMMON_FLAGS} -Wno-psabi -I${FW_DIR}/src -I${CMAKE_CURRENT_SOURCE_DIR}
                -DMATHS_TABLE_DIR="${MATHS_TABLE_DIR}"
                --specs=rdimon.specs -Wl,-e,maths_semihost_reset
                -o ${MATHS_R5_ELF} ${MATHS_R5_RUNNER} ${MATHS_R5_SOURCES}
            DEPENDS ${MATHS_R5_RUNNER} ${MATHS_R5_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/maths_golden.h
                ${FW_DIR}/src/maths/maths.h ${FW_DIR}/src/base/core_arith.h
            COMMENT "Building the semihosted bare-metal maths golden run"
            VERBATIM)
        add_custom_target(maths_golden_r5 ALL DEPENDS ${MATHS_R5_ELF} maths_tables)
        add_test(NAME MathsGoldenBareMetal.EveryEntryMatchesTheReference
            COMMAND ${MATHS_QEMU_SYSTEM_ARM} -M none -cpu cortex-r5f -m 64M -nographic
                -monitor none -serial none -semihosting-config enable=on,target=native
                -device loader,file=${MATHS_R5_ELF},cpu-num=0)
        set_tests_properties(MathsGoldenBareMetal.EveryEntryMatchesTheReference PROPERTIES
            PASS_REGULAR_EXPRESSION "maths golden: PASS"
            FAIL_REGULAR_EXPRESSION "MISMATCH"
            TIMEOUT 300)
    else()
        message(STATUS "maths: no arm-none-eabi-g++ or qemu-system-arm, bare-metal golden run skipped")
    endif()
endif()
