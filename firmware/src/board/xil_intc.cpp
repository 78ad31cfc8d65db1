// Interrupt controller wrapper and the firmware's nested IRQ handler.
#include "board/xil_hal.h"

#include "base/errors.h"
#include "board_hal.h"

namespace {

struct gic_instance {
    uint32_t device_id;
};

gic_instance GicInst = {0};
// Lines in the order they were registered; the first NumInts entries count. NumInts is also what
// limits further registrations.
uint32_t RegisteredInts[XIL_INTC_MAX_LINES];
uint32_t NumInts;

}  // namespace

// Sets the controller up with interrupts held off. The failure paths restore the saved state,
// while success ends with hal_cpu_irq_enable and does not use it.
int xil_intc_init()
{
    if (hal_gic_ready())
        return 0;
    uint32_t was_on = plat_irq_save();
    if (hal_gic_lookup(GicInst.device_id) != HAL_OK) {
        plat_irq_restore(was_on);
        return -FW_ENODEV;
    }
    if (hal_gic_init(GicInst.device_id) != HAL_OK) {
        plat_irq_restore(was_on);
        return -FW_EACCES;
    }
    // Nothing reaches this core until a handler is registered for it.
    for (uint32_t id = 32; id <= XIL_INTC_LAST_ID; ++id)
        hal_gic_set_targets(id, hal_gic_get_targets(id) & ~1u);
    for (uint32_t& line : RegisteredInts)
        line = 0;
    NumInts = 0;
    hal_gic_set_binary_point(3);
    // The controller passes priorities with a value below the mask, so 0xFF admits the whole range
    // that registration can produce.
    hal_gic_set_priority_mask(0xFF);
    hal_cpu_set_irq_handler(xil_intc_handler, &GicInst);
    hal_cpu_irq_enable();
    return 0;
}

// Routes the line to this core, sets its priority, connects the handler and enables the line, in
// that order, so the line cannot fire before its handler is in place. Registering the same line
// twice uses two slots.
int xil_intc_register_interrupt(uint32_t line, xil_irq_handler handler, void* arg,
                                uint32_t priority, uint8_t sensitivity)
{
    if (!hal_gic_ready())
        return -FW_ENODEV;
    if (NumInts >= XIL_INTC_MAX_LINES)
        return -FW_ENOSPC;
    if (priority > 31 || line > XIL_INTC_LAST_ID)
        return -FW_EINVAL;
    uint32_t was_on = plat_irq_save();
    hal_gic_set_targets(line, hal_gic_get_targets(line) | 1u);
    // The 0 to 31 priority goes into the upper five bits: 5 becomes 0x28 and 31 becomes 0xF8.
    // Lower values are more urgent.
    hal_gic_set_priority_trigger(line, static_cast<uint8_t>((priority * 8) & 0xF8), sensitivity);
    if (hal_gic_connect(line, handler, arg) != HAL_OK) {
        plat_irq_restore(was_on);
        return -FW_EINVAL;
    }
    RegisteredInts[NumInts++] = line;
    hal_gic_enable(line);
    plat_irq_restore(was_on);
    return 0;
}

int xil_intc_enable_interrupt(uint32_t line)
{
    if (!hal_gic_ready())
        return -FW_ENODEV;
    if (line > XIL_INTC_LAST_ID)
        return -FW_EINVAL;
    hal_gic_enable(line);
    return 0;
}

int xil_intc_disable_interrupt(uint32_t line)
{
    if (!hal_gic_ready())
        return -FW_ENODEV;
    if (line > XIL_INTC_LAST_ID)
        return -FW_EINVAL;
    hal_gic_disable(line);
    return 0;
}

void xil_intc_handler(void* instance)
{
    if (instance == nullptr) {
        hal_assert_report("../src/board/xil_intc.c", 101);
        return;
    }
    uint32_t iar = hal_gic_acknowledge();
    // The id is in the low ten bits, but the whole acknowledged value must go back at the end, so
    // both are kept.
    uint32_t id = iar & 0x3FF;
    if (id <= XIL_INTC_LAST_ID) {
        // Only sources of higher priority (lower value) may preempt this one.
        uint32_t running = hal_gic_running_priority();
        // The old mask lives on this call's stack, so each nested level puts back what it found.
        // With 0x28 running, a line at 0x20 can preempt and another at 0x28 has to wait.
        uint32_t mask = hal_gic_get_priority_mask();
        hal_gic_set_priority_mask(running);
        hal_handler fn = nullptr;
        void* arg = nullptr;
        plat_handler_enter();
        if (hal_gic_lookup_handler(id, &fn, &arg) && fn != nullptr)
            hal_cpu_nested_call(fn, arg);
        plat_handler_leave();
        hal_gic_set_priority_mask(mask);
    }
    // Also reached for ids beyond the last line, which skip the dispatch above.
    hal_gic_end_of_interrupt(iar);
}

uint32_t xil_intc_registered_count()
{
    return NumInts;
}

// Forgets the count only: lines already connected stay connected and enabled in the controller.
void xil_intc_reset()
{
    NumInts = 0;
}

// Zero outside handlers; nested handlers raise the depth further, so test for non-zero and not for
// 1.
uint32_t in_interrupt()
{
    return plat_handler_depth();
}
