# The console command tests: the firmware with linkpeer as Linux, the host
# eFuse model, and link-time spies on the drivers the commands call (so the
# tests see the calls whether or not the driver itself is built yet).
fw_spy_test_binary(fw_commands_tests ${CMAKE_CURRENT_SOURCE_DIR}/commands spies.cpp WRAP)
