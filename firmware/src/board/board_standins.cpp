// Weak defaults of the hooks in board_standins.h: what the board does while
// the owning module is not in the image.
#include "board/board_standins.h"

#define BOARD_WEAK __attribute__((weak))

BOARD_WEAK int init_rproc_device()
{
    return 0;
}

