#pragma once
// Start-up and one pass of the main loop, split so that the board entry
// calls them forever and tests can step them.

void firmware_startup();
void main_loop_pass();
