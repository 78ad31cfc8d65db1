# The event log's records: the three schema files turned into C by the
# nanopb generator (Debian package nanopb) at build time, and the nanopb
# runtime of the same version from Debian's source package, which
# scripts/setup.d/nanopb.sh unpacks into a cache. Both go into one static
# library that fw_src links, compiled with each build's flags.

set(LUMIVANT_NANOPB_DIR /var/cache/lumivant/nanopb/current/src CACHE PATH
    "Unpacked nanopb source package (scripts/setup.d/nanopb.sh)")
foreach(f pb.h pb_common.c pb_encode.c)
    if(NOT EXISTS ${LUMIVANT_NANOPB_DIR}/${f})
        message(FATAL_ERROR "nanopb runtime not found in ${LUMIVANT_NANOPB_DIR}: run scripts/setup")
    endif()
endforeach()

find_program(LUMIVANT_PROTOC protoc REQUIRED)
find_program(LUMIVANT_PROTOC_GEN_NANOPB protoc-gen-nanopb REQUIRED)

# The generator and the runtime must be one version: generated code checks
# the runtime's header version, the rest must simply agree.
file(STRINGS ${LUMIVANT_NANOPB_DIR}/pb.h _nanopb_runtime_version REGEX "#define NANOPB_VERSION")
execute_process(COMMAND dpkg-query -W -f=\${Version} nanopb
    OUTPUT_VARIABLE _nanopb_generator_version ERROR_QUIET)
string(REGEX REPLACE "-[^-]*$" "" _nanopb_generator_version "${_nanopb_generator_version}")
if(_nanopb_generator_version AND NOT _nanopb_runtime_version MATCHES "nanopb-${_nanopb_generator_version}\"")
    message(FATAL_ERROR "nanopb runtime (${_nanopb_runtime_version}) differs from the generator "
        "(${_nanopb_generator_version}): run scripts/setup")
endif()

set(_evt_dir ${CMAKE_CURRENT_LIST_DIR})
set(_evt_gen ${CMAKE_CURRENT_BINARY_DIR}/eventlog_pb)
set(_evt_schemas event main b4_lens_driver)
set(_evt_outputs)
set(_evt_inputs)
foreach(s IN LISTS _evt_schemas)
    list(APPEND _evt_outputs ${_evt_gen}/${s}.pb.c ${_evt_gen}/${s}.pb.h)
    list(APPEND _evt_inputs ${_evt_dir}/${s}.proto ${_evt_dir}/${s}.options)
endforeach()
add_custom_command(OUTPUT ${_evt_outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_evt_gen}
    COMMAND ${LUMIVANT_PROTOC} --plugin=protoc-gen-nanopb=${LUMIVANT_PROTOC_GEN_NANOPB}
        -I${_evt_dir} --nanopb_out=${_evt_gen} event.proto main.proto b4_lens_driver.proto
    DEPENDS ${_evt_inputs}
    COMMENT "Generating the event log's nanopb records"
    VERBATIM)

set(_evt_sources ${LUMIVANT_NANOPB_DIR}/pb_common.c ${LUMIVANT_NANOPB_DIR}/pb_encode.c
    ${_evt_gen}/event.pb.c ${_evt_gen}/main.pb.c ${_evt_gen}/b4_lens_driver.pb.c)
function(lumivant_nanopb_library name)
    add_library(${name} STATIC ${_evt_sources})
    target_include_directories(${name} SYSTEM PUBLIC ${LUMIVANT_NANOPB_DIR})
    target_include_directories(${name} PUBLIC ${_evt_gen})
    target_compile_options(${name} PRIVATE -ffp-contract=off ${ARGN})
endfunction()
lumivant_nanopb_library(fw_nanopb ${FW_SANITIZE})
# Benchmarks compile the firmware without sanitizers.
if(LUMIVANT_TARGET STREQUAL "host")
    lumivant_nanopb_library(fw_nanopb_plain -O2)
endif()
