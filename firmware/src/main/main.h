#pragma once
// Start-up and one pass of the main loop, split so that the board entry
// calls them forever and tests can step them.

#include <cstdint>

#include "main/standins.h"

// Size of the event log's storage.
constexpr uint32_t EVTLOG_SIZE = 4096000;

extern heartbeat_func_t heartbeat_func;

void firmware_startup();
// One pass: at most one line of one console, the heartbeat, the link poll.
// Returns true when a line was run, or a line lost to a full ring answered.
bool main_loop_pass();
// Reads and discards what every console received so far.
void console_drain();
// The console the next pass reads (0, 1, 2, 0, ...).
unsigned main_loop_console_index();
