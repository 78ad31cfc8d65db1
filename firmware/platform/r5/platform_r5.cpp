// The platform calls on the Cortex-R5. Interrupts are taken by the core
// itself, so interrupt points are empty.

#include "platform.h"

namespace {

constexpr uint32_t CPSR_I = 0x80;

// The system timestamp counter of the processing system, 100 MHz.
volatile uint32_t *const SYSTEM_COUNTER_LOW = reinterpret_cast<volatile uint32_t *>(0xff260008u);

uint32_t read_cpsr()
{
    uint32_t cpsr;
    __asm__ volatile("mrs %0, cpsr" : "=r"(cpsr));
    return cpsr;
}

} // namespace

uint32_t plat_irq_save()
{
    uint32_t cpsr = read_cpsr();
    __asm__ volatile("cpsid i" ::: "memory");
    return cpsr & CPSR_I;
}

void plat_irq_restore(uint32_t state)
{
    if (!(state & CPSR_I))
        __asm__ volatile("cpsie i" ::: "memory");
}

uint32_t plat_clock()
{
    return *SYSTEM_COUNTER_LOW;
}

void plat_delay_us(uint32_t us)
{
    uint32_t start = plat_clock();
    uint64_t ticks = static_cast<uint64_t>(us) * (PLAT_CLOCK_HZ / 1000000u);
    // Long delays in pieces: the counter wraps every 42.9 s.
    while (ticks > 0) {
        uint32_t step = ticks > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(ticks);
        while (plat_clock() - start < step) {
        }
        start += step;
        ticks -= step;
    }
}

void plat_wait_for_interrupt()
{
    __asm__ volatile("dsb\n\twfi" ::: "memory");
}

void plat_interrupt_point()
{
}
