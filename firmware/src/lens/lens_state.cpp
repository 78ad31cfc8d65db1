// The lens record shared by both lens devices, the lens commands and auto
// exposure.
#include "board/board_records.h"

lens_driver_state g_lens_driver_state;
