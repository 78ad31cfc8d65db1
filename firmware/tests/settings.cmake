# The settings tests spy on their collaborators through link-time wraps, so
# they have a binary of their own.
fw_spy_test_binary(fw_settings_tests ${CMAKE_CURRENT_SOURCE_DIR}/settings spy.cpp SPY)
