# The bus half of the library: the schema compiled at build time, framing,
# endpoints. Kept apart so that programs needing only the logger and system
# helpers (the updater) link nothing of nng or protobuf.
find_package(nng CONFIG REQUIRED)
find_package(Protobuf REQUIRED)

set(VQE_PROTO ${CMAKE_CURRENT_SOURCE_DIR}/proto/vqe.proto)
set(VQE_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/proto)
file(MAKE_DIRECTORY ${VQE_GEN_DIR})
add_custom_command(
    OUTPUT ${VQE_GEN_DIR}/vqe.pb.cc ${VQE_GEN_DIR}/vqe.pb.h
    COMMAND ${Protobuf_PROTOC_EXECUTABLE} --cpp_out=${VQE_GEN_DIR} -I ${CMAKE_CURRENT_SOURCE_DIR}/proto ${VQE_PROTO}
    DEPENDS ${VQE_PROTO}
    COMMENT "Compiling the bus schema vqe.proto"
    VERBATIM)

add_library(vqe_bus STATIC
    ${VQE_GEN_DIR}/vqe.pb.cc
    src/frame.cpp
    src/endpoint.cpp)
target_include_directories(vqe_bus PUBLIC ${VQE_GEN_DIR})
target_compile_options(vqe_bus PRIVATE ${LIBS_WARNINGS})
target_link_libraries(vqe_bus PUBLIC vqe_core nng::nng protobuf::libprotobuf)
