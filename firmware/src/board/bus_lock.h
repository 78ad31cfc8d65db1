#pragma once
// Busy word of a bus: taken by an indivisible exchange, never waited for.
#include <cstdint>

#include "board_hal.h"

inline bool bus_try_take(volatile uint32_t* busy)
{
    return plat_atomic_xchg(busy, 1) == 0;
}

inline void bus_release(volatile uint32_t* busy)
{
    plat_memory_barrier();
    *busy = 0;
}
