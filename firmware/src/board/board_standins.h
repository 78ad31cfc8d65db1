#pragma once
// Hooks of the board layer into modules that arrive later (link to Linux,
// video clock chips, B4 lens, settings, auto exposure). Each has a weak
// default here that the real module replaces by defining the same name.

#include <cstdint>

#include "board/board_records.h"

int init_rproc_device();
int init_vid_clk_device();
// One step of the B4 lens state machine, every 10 ms tick.
void b4lens_fsm_tick();

// Aperture of an iris position (the auto-exposure f-stop table).
uint32_t lens_iris_position_to_aperture(uint16_t position);

// The shared lens record.
extern lens_driver_state g_lens_driver_state;
