#pragma once
// The service password that guards irreversible service commands
// (factory reset, inventory erase, eFuse programming). It is a build-time
// setting (CMake cache option LUMIVANT_SERVICE_PASSWORD) and is never
// printed or stored by the firmware.

#include <cstddef>

// Exact compare: same length and same bytes.
bool password_matches(const char *typed);

// Whether these len bytes (not NUL-terminated) are a password that some
// command checks, so that the event log can keep them out of its records.
bool is_checked_password(const char *text, size_t len);

// Whether the command row of this name takes the password as its first
// argument; the name is the row's own, as find_cmd resolves a typed word.
// The main loop masks such lines before they reach the event log.
bool command_takes_password(const char *row_name);
