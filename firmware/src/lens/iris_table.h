#pragma once
// Iris positions and f-numbers (x10) through the lens record's iris table:
// f-numbers fall from the narrowest aperture at index 0, positions with them.

#include <cstdint>

#include "board/board_records.h"

uint32_t position_to_fstop(const lens_driver_state* s, uint32_t position);
uint32_t fstop_to_position(const lens_driver_state* s, uint32_t aperture);
// The same over g_lens_driver_state.
uint32_t position_to_fstop(uint32_t position);
uint32_t fstop_to_position(uint32_t aperture);
