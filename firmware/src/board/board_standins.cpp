// Weak defaults of the hooks in board_standins.h: what the board does while
// the owning module is not in the image.
#include "board/board_standins.h"

#define BOARD_WEAK __attribute__((weak))

namespace {
uint32_t b4_ticks;
}

BOARD_WEAK int init_rproc_device()
{
    return 0;
}

BOARD_WEAK void b4lens_fsm_tick()
{
    ++b4_ticks;
}

uint32_t standin_b4_tick_count()
{
    return b4_ticks;
}

BOARD_WEAK lens_driver_state g_lens_driver_state;

