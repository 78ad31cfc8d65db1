#pragma once
// Set-up of the two lens devices when the settings are loaded or reset.

#include "board/board_records.h"

// Registers the B4 lens device in its slot.
int b4lens_driver_setup_device();
// Probes the motor-drive lens controller and registers it; -19 when it
// does not answer.
int lens_driver_setup_device(lens_driver_state* state);
