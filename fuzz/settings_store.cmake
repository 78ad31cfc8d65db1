lumivant_fuzz_target(settings_store
    SOURCES ${CMAKE_SOURCE_DIR}/sim/linkpeer/linkpeer.cpp
    LIBS fw_src fw_platform fw_config)
target_include_directories(fuzz_settings_store PRIVATE ${CMAKE_SOURCE_DIR}/sim/linkpeer)
