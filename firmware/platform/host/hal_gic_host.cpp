// Host model of the interrupt controller's distributor and CPU interface,
// on top of the core model (host_platform.h): adds look-up and init, the CPU
// target, edge/level sensitivity with held level sources, and the IRQ
// exception vector that runs the board's handler.
#include <cstdio>

#include "board_hal.h"
#include "host/board_models.h"
#include "host/host_platform.h"

namespace {

struct gic_line {
    hal_handler fn;
    void* arg;
    // Bit 0 stands for the CPU being modelled; other bits are stored but deliver nothing here.
    uint8_t targets;
    uint8_t trigger;
    bool enabled;     // as the firmware set it
};

bool present = true;
bool init_fails;
bool ready;
// All zero until gic_models_reset runs, so before that no line is routed to the CPU unless
// hal_gic_set_targets does it.
gic_line lines[HAL_GIC_MAX_ID + 1];

hal_handler vector_fn;
void* vector_arg;

const char* assert_file;
int assert_line;
uint32_t assert_status;

bool valid(uint32_t id)
{
    return id <= HAL_GIC_MAX_ID;
}

// Reaches the core only while the firmware enabled it and routed it here.
void sync(uint32_t id)
{
    // Both conditions are checked again after either changes, so enabling and routing may come in
    // any order. An enabled line with targets 2 stays disabled in the core.
    if (lines[id].enabled && (lines[id].targets & 1u))
        host_irq_enable(id);
    else
        host_irq_disable(id);
}

// The IRQ exception: entered with IRQs masked, as the core does.
void vector_entry()
{
    // The earlier mask state is put back on exit, so the entry leaves it as it found it.
    uint32_t state = plat_irq_save();
    if (vector_fn != nullptr)
        vector_fn(vector_arg);
    else
        host_irq_default_entry();
    plat_irq_restore(state);
}

}  // namespace

// Resets this layer only; enables, handlers and priorities held by the core model are not touched
// here.
void gic_models_reset()
{
    present = true;
    init_fails = false;
    ready = false;
    for (gic_line& l : lines)
        l = gic_line{nullptr, nullptr, 0, HAL_GIC_TRIGGER_LEVEL_HIGH, false};
    // Lines of the programmable logic come out of reset routed to CPU 0.
    for (uint32_t id = 32; id <= HAL_GIC_MAX_ID; ++id)
        lines[id].targets = 1;
    vector_fn = nullptr;
    vector_arg = nullptr;
    assert_file = nullptr;
    assert_line = 0;
    assert_status = 0;
}

int hal_gic_lookup(uint32_t device_id)
{
    return device_id == 0 && present ? HAL_OK : HAL_NOT_FOUND;
}

int hal_gic_init(uint32_t device_id)
{
    if (device_id != 0 || !present)
        return HAL_NOT_FOUND;
    // A failed init leaves the ready flag as it was.
    if (init_fails)
        return HAL_FAILURE;
    ready = true;
    return HAL_OK;
}

bool hal_gic_ready()
{
    return ready;
}

uint8_t hal_gic_get_targets(uint32_t id)
{
    return valid(id) ? lines[id].targets : 0;
}

void hal_gic_set_targets(uint32_t id, uint8_t cpu_mask)
{
    if (!valid(id))
        return;
    lines[id].targets = cpu_mask;
    sync(id);
}

void hal_gic_set_priority_trigger(uint32_t id, uint8_t priority, uint8_t trigger)
{
    if (!valid(id))
        return;
    // The trigger is kept here and the priority in the core, which is why the getter gathers them
    // from two places.
    lines[id].trigger = trigger;
    host_irq_set_priority(id, priority);
}

void hal_gic_get_priority_trigger(uint32_t id, uint8_t* priority, uint8_t* trigger)
{
    // For an invalid id the outputs are not written, so callers should set them beforehand.
    if (!valid(id))
        return;
    if (priority)
        *priority = host_irq_priority(id);
    if (trigger)
        *trigger = lines[id].trigger;
}

int hal_gic_connect(uint32_t id, hal_handler fn, void* arg)
{
    if (!valid(id) || fn == nullptr)
        return HAL_INVALID;
    // Kept here for hal_gic_lookup_handler; the core gets the same pair for dispatching.
    lines[id].fn = fn;
    lines[id].arg = arg;
    host_irq_connect(id, fn, arg);
    return HAL_OK;
}

void hal_gic_disconnect(uint32_t id)
{
    if (!valid(id))
        return;
    // Removes the handler only; the line's enable and routing stay as set.
    lines[id].fn = nullptr;
    lines[id].arg = nullptr;
    host_irq_disconnect(id);
}

void hal_gic_enable(uint32_t id)
{
    if (!valid(id))
        return;
    lines[id].enabled = true;
    sync(id);
}

void hal_gic_disable(uint32_t id)
{
    if (!valid(id))
        return;
    lines[id].enabled = false;
    sync(id);
}

bool hal_gic_lookup_handler(uint32_t id, hal_handler* fn, void** arg)
{
    // On false neither output is written; on true both pointers must be non-null.
    if (!valid(id) || lines[id].fn == nullptr)
        return false;
    *fn = lines[id].fn;
    *arg = lines[id].arg;
    return true;
}

uint32_t hal_gic_acknowledge()
{
    return host_irq_acknowledge();
}

void hal_gic_end_of_interrupt(uint32_t iar)
{
    uint32_t id = iar & 0x3FF;
    if (!valid(id))
        return;
    host_irq_end(id);
}

uint32_t hal_gic_running_priority()
{
    return host_irq_running_priority();
}

uint32_t hal_gic_get_priority_mask()
{
    return host_irq_priority_mask();
}

void hal_gic_set_priority_mask(uint32_t pmr)
{
    host_irq_set_priority_mask(static_cast<uint8_t>(pmr));
}

void hal_gic_set_binary_point(uint32_t bpr)
{
    host_irq_set_binary_point(static_cast<uint8_t>(bpr));
}

void hal_cpu_irq_enable()
{
    plat_irq_restore(0);
}

void hal_cpu_set_irq_handler(hal_handler fn, void* arg)
{
    vector_fn = fn;
    vector_arg = arg;
    // The core enters through vector_entry, never the handler directly, so the handler always runs
    // with IRQs masked. A null handler takes the entry out again.
    host_irq_set_entry(fn ? vector_entry : nullptr);
}

void hal_cpu_nested_call(hal_handler fn, void* arg)
{
    // Lets other interrupts in while fn runs, then masks again. It returns with IRQs masked
    // whatever the state was before, so it suits callers that already run masked.
    plat_irq_restore(0);
    fn(arg);
    plat_irq_save();
}

void hal_assert_report(const char* file, int line)
{
    // Only the pointer is kept, so the string must outlive the report, as a literal does. A later
    // report replaces an earlier one, and control returns to the caller.
    assert_file = file;
    assert_line = line;
    assert_status = 1;
    fprintf(stderr, "assertion: %s:%d\n", file, line);
}

uint32_t hal_assert_status()
{
    return assert_status;
}

bool hal_assert_reported(const char** file, int* line)
{
    // The outputs are filled even when nothing was reported; after a reset that gives null and 0,
    // so the return value decides.
    if (file)
        *file = assert_file;
    if (line)
        *line = assert_line;
    return assert_status != 0;
}

// ---- fixtures ----

void gic_model_raise(uint32_t id)
{
    if (valid(id))
        host_irq_raise(id);
}

void gic_model_set_level(uint32_t id, bool high)
{
    if (!valid(id))
        return;
    host_irq_set_level(id, high);
}

uint8_t gic_model_targets(uint32_t id)
{
    return hal_gic_get_targets(id);
}

uint8_t gic_model_trigger(uint32_t id)
{
    return valid(id) ? lines[id].trigger : 0;
}

uint32_t gic_model_binary_point()
{
    return host_irq_binary_point();
}

void gic_model_set_present(bool p)
{
    present = p;
}

void gic_model_fail_init(bool fail)
{
    init_fails = fail;
}
