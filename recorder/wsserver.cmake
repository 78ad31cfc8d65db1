# The websocket server is the one source that includes Beast (slow to
# compile): built once, without sanitizers, for the program, the tests and
# the benchmarks alike.
find_package(Threads REQUIRED)
add_library(recorder_ws_server STATIC ${CMAKE_CURRENT_SOURCE_DIR}/src/ws_server.cpp)
target_include_directories(recorder_ws_server PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_compile_options(recorder_ws_server PRIVATE ${RECORDER_WARNINGS})
target_link_libraries(recorder_ws_server PUBLIC Threads::Threads)
target_link_libraries(recorder_core PUBLIC recorder_ws_server)
target_link_libraries(recorder_core_checked PUBLIC recorder_ws_server)
