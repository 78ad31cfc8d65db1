#pragma once
// What the firmware needs from the processor it runs on. Implemented for the
// Cortex-R5 in platform/r5 and by the host model in platform/host; firmware
// code reaches the core only through these calls (and the board layer).

#include <cstdint>

// Interrupts at the CPU. plat_irq_save masks IRQs and returns the previous
// state for plat_irq_restore; sections nest.
uint32_t plat_irq_save();
void plat_irq_restore(uint32_t state);

// Interrupt handlers running on this core, nested ones included. The
// interrupt entry counts around each handler it calls (the board's nested
// handler; the host model's default entry); everything else only reads it.
namespace plat_detail {
inline volatile uint32_t handler_depth;
}

inline void plat_handler_enter()
{
    plat_detail::handler_depth = plat_detail::handler_depth + 1;
}

inline void plat_handler_leave()
{
    plat_detail::handler_depth = plat_detail::handler_depth - 1;
}

inline uint32_t plat_handler_depth()
{
    return plat_detail::handler_depth;
}

// True while an interrupt handler runs on this core.
inline bool plat_in_interrupt()
{
    return plat_handler_depth() != 0;
}

// Indivisible operations on words shared with interrupt handlers
// (load-exclusive/store-exclusive on the core). All are full barriers.
inline uint32_t plat_atomic_add(volatile uint32_t *word, uint32_t v)
{
    return __atomic_add_fetch(word, v, __ATOMIC_SEQ_CST);
}

inline uint32_t plat_atomic_sub(volatile uint32_t *word, uint32_t v)
{
    return __atomic_sub_fetch(word, v, __ATOMIC_SEQ_CST);
}

// Stores v, returns the previous value.
inline uint32_t plat_atomic_xchg(volatile uint32_t *word, uint32_t v)
{
    return __atomic_exchange_n(word, v, __ATOMIC_SEQ_CST);
}

inline void plat_memory_barrier()
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

// The free-running 100 MHz counter; wraps at 2^32 (about 42.9 s). Compare
// times only by unsigned difference.
constexpr uint32_t PLAT_CLOCK_HZ = 100000000u;
uint32_t plat_clock();

// Busy wait; interrupts keep being served meanwhile.
void plat_delay_us(uint32_t us);

// Sleep until an interrupt is pending (WFI), then let it in.
void plat_wait_for_interrupt();

// A point where pending, unmasked interrupts are taken. On the core this is
// every instruction and the call is empty; the host model delivers here and
// in every other platform call.
void plat_interrupt_point();
