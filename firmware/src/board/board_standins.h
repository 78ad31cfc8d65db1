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
// Steps the stand-in has been asked for (the default counts, for tests).
uint32_t standin_b4_tick_count();

// Hardware revision of the system state: 2 with the LED expander, else 1.
void set_revision_hw(uint32_t revision);
uint32_t revision_hw();

// The shared lens record.
extern lens_driver_state g_lens_driver_state;

// Stored lens positions of the lens settings record.
enum lens_stored_axis : uint8_t {
    LENS_STORED_IRIS = 0, LENS_STORED_ZOOM = 1, LENS_STORED_FOCUS = 2, LENS_STORED_FILTER = 3,
};
uint16_t lens_stored_position(lens_stored_axis axis);
void lens_set_stored_position(lens_stored_axis axis, uint16_t position);
// Aperture of an iris position (the auto-exposure f-stop table) and the
// current aperture of the system settings.
uint32_t lens_iris_position_to_aperture(uint16_t position);
void system_set_aperture(uint32_t aperture);
uint32_t system_aperture();
