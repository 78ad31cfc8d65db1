// The host model of the core: interrupt controller, CPU interrupt mask,
// virtual clock, delays and WFI. Everything here runs on the one firmware
// thread except host_irq_raise/host_irq_clear, which host I/O threads call.

#include "host/host_platform.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <pthread.h>

#include "platform.h"

namespace {

// Settings of one line. The pending bit is kept apart in an atomic because host_irq_raise and
// host_irq_clear write it from I/O threads.
struct irq_line {
    host_irq_handler handler;
    void *ctx;
    uint8_t priority;
    bool enabled;
};

// Does not fit in eight bits, so the running priority and its stack are 16 bits wide.
constexpr uint16_t IDLE_PRIORITY = 0x100; // below every line
constexpr unsigned MAX_NESTING = 32;

irq_line lines[HOST_IRQ_LINES];
std::atomic<bool> pending[HOST_IRQ_LINES];
// While a line's level is held, acknowledging it leaves it pending, so it is delivered again until
// the level drops.
std::atomic<bool> level_held[HOST_IRQ_LINES];
// Set whenever a line may have become deliverable; cleared by a scan that
// finds none. Raises from other threads set it after the line's bit.
std::atomic<bool> maybe_deliverable{false};

// Holds back delivery but not raising: lines still become pending while it is set.
bool cpu_masked;
// A line passes when its priority value is strictly lower, so 0xff holds back just priority 0xff.
uint8_t priority_mask = 0xff;
uint8_t binary_point;
uint16_t running_priority = IDLE_PRIORITY;
// The running priorities displaced by nested acknowledges; active_count is the depth in use.
uint16_t priority_stack[MAX_NESTING];
unsigned active_count;
// Counts entries made by deliver(), including one that finds nothing to acknowledge, so it can
// differ from active_count.
unsigned entry_depth;
host_irq_entry irq_entry;

// Guards the step between a sleeper's check of maybe_deliverable and its sleep; the line state
// itself is not under it.
std::mutex wake_lock;
std::condition_variable wake;

// A fork (death tests) must not copy the lock while an I/O thread holds it.
const int wake_lock_fork_safe = pthread_atfork([] { wake_lock.lock(); }, [] { wake_lock.unlock(); },
                                               [] { wake_lock.unlock(); });

// ---- clock ----
using steady = std::chrono::steady_clock;
bool follow_host;
bool (*manual_hold)();
uint64_t manual_ticks;
uint64_t follow_base_ticks;
steady::time_point follow_start;
// The time the observers last ran at, so that they run once per tick value.
uint64_t observed_ticks;

struct observer {
    host_clock_observer fn;
    void *ctx;
};
constexpr unsigned MAX_OBSERVERS = 8;
observer observers[MAX_OBSERVERS];
bool in_observers;

// Needed after a change that can make a line deliverable: deliver() does not scan the lines while
// the flag is clear.
void note_change()
{
    maybe_deliverable.store(true, std::memory_order_release);
}

// Preemption looks only at the group priority, the bits above the binary
// point; the bits below order lines of one group but never nest them.
bool preempts(uint8_t priority)
{
    // Idle needs its own case: 0x100 masked with an 8-bit group is 0, and no priority is below
    // that.
    if (running_priority >= IDLE_PRIORITY)
        return true;
    // Binary point 3 gives the group mask 0xf0: 0x48 preempts a running 0x50 (0x40 < 0x50), but
    // 0x52 does not preempt 0x58. Binary point 7 leaves no group bits, so nothing nests.
    uint8_t group = static_cast<uint8_t>(0xffu << (binary_point + 1u));
    return (priority & group) < (running_priority & group);
}

bool line_deliverable(unsigned i)
{
    return lines[i].enabled && pending[i].load(std::memory_order_acquire) &&
           lines[i].priority < priority_mask && preempts(lines[i].priority);
}

// The deliverable line of best full priority, or HOST_IRQ_SPURIOUS.
uint32_t best_line()
{
    uint32_t best = HOST_IRQ_SPURIOUS;
    for (unsigned i = 0; i < HOST_IRQ_LINES; i++) {
        if (!line_deliverable(i))
            continue;
        // Strictly lower, so among equal priorities the lowest line number wins.
        if (best == HOST_IRQ_SPURIOUS || lines[i].priority < lines[best].priority)
            best = i;
    }
    return best;
}

void deliver()
{
    // The CPU mask is tested first, so a masked pass leaves the flag set for the unmask. Clearing
    // the flag before the scan means that a raise during the scan sets it again and is not lost.
    while (!cpu_masked && maybe_deliverable.exchange(false, std::memory_order_acq_rel)) {
        if (best_line() == HOST_IRQ_SPURIOUS)
            continue; // nothing now; a later raise sets the flag again
        // More than this one may be waiting: look again after it.
        note_change();
        entry_depth++;
        (irq_entry ? irq_entry : host_irq_default_entry)();
        entry_depth--;
    }
}

uint64_t current_ticks()
{
    if (!follow_host)
        return manual_ticks;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(steady::now() - follow_start).count();
    // One tick is 10 ns: 1 us of host time adds 100 ticks.
    return follow_base_ticks + static_cast<uint64_t>(ns) / 10u;
}

void run_observers()
{
    // An observer may reach another interrupt point; without this it would start the observers
    // again from inside one.
    if (in_observers)
        return;
    uint64_t now = current_ticks();
    if (now == observed_ticks)
        return;
    observed_ticks = now;
    in_observers = true;
    for (auto &o : observers)
        if (o.fn)
            o.fn(now, o.ctx);
    in_observers = false;
}

void interrupt_point()
{
    // Observers go first, so that a line they raise is delivered at this same point.
    run_observers();
    deliver();
}

void manual_advance_to(uint64_t target)
{
    // In steps, so that periodic models see each of their periods.
    while (manual_ticks < target) {
        // Handlers may move the clock during a step. The remainder is taken afresh from the
        // absolute target, so their time is not added twice.
        uint64_t step = target - manual_ticks;
        if (step > HOST_WFI_STEP_TICKS)
            step = HOST_WFI_STEP_TICKS;
        manual_ticks += step;
        interrupt_point();
    }
}

// Following mode: block until a line is raised or the time is up.
void wait_for_raise(uint64_t max_ticks)
{
    std::unique_lock<std::mutex> lock(wake_lock);
    // The predicate is checked under the lock, so a raise just before the sleep still ends it. A
    // timeout is not reported; callers look at the state again.
    wake.wait_for(lock, std::chrono::nanoseconds(max_ticks * 10u),
                  [] { return maybe_deliverable.load(std::memory_order_acquire); });
}

bool valid(unsigned line)
{
    return line < HOST_IRQ_LINES;
}

} // namespace

// ---- interrupt controller ----

void host_irq_connect(unsigned line, host_irq_handler handler, void *ctx)
{
    if (!valid(line))
        return;
    lines[line].handler = handler;
    lines[line].ctx = ctx;
}

// Leaves the line enabled. The default entry still acknowledges and ends a line without a handler.
void host_irq_disconnect(unsigned line)
{
    if (!valid(line))
        return;
    lines[line].handler = nullptr;
    lines[line].ctx = nullptr;
}

void host_irq_set_priority(unsigned line, uint8_t priority)
{
    if (!valid(line))
        return;
    lines[line].priority = priority;
    // Delivery waits for the next interrupt point, unlike in host_irq_enable.
    note_change();
}

uint8_t host_irq_priority(unsigned line)
{
    return valid(line) ? lines[line].priority : 0;
}

void host_irq_enable(unsigned line)
{
    if (!valid(line))
        return;
    lines[line].enabled = true;
    note_change();
    // A line that became pending while disabled can run its handler before this call returns.
    interrupt_point();
}

// Keeps the pending bit, so a later enable delivers what arrived meanwhile.
void host_irq_disable(unsigned line)
{
    if (valid(line))
        lines[line].enabled = false;
}

bool host_irq_enabled(unsigned line)
{
    return valid(line) && lines[line].enabled;
}

void host_irq_set_priority_mask(uint8_t mask)
{
    priority_mask = mask;
    note_change();
    interrupt_point();
}

uint8_t host_irq_priority_mask()
{
    return priority_mask;
}

void host_irq_set_binary_point(uint8_t bpr)
{
    binary_point = bpr & 0x7u;
    note_change();
    interrupt_point();
}

uint8_t host_irq_binary_point()
{
    return binary_point;
}

// Runs no handler on the caller's thread; it marks the line, and the firmware thread delivers it
// at its next interrupt point.
void host_irq_raise(unsigned line)
{
    if (!valid(line))
        return;
    // Stored before the flag, so that a scan that sees the flag also sees this bit.
    pending[line].store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(wake_lock);
        note_change();
    }
    wake.notify_all();
}

void host_irq_set_level(unsigned line, bool asserted)
{
    if (!valid(line))
        return;
    level_held[line].store(asserted, std::memory_order_release);
    if (asserted) {
        host_irq_raise(line);
        return;
    }
    // Dropping the level also withdraws a single raise that was not yet acknowledged.
    pending[line].store(false, std::memory_order_release);
}

void host_irq_clear(unsigned line)
{
    if (valid(line))
        pending[line].store(false, std::memory_order_release);
}

bool host_irq_pending(unsigned line)
{
    return valid(line) && pending[line].load(std::memory_order_acquire);
}

uint32_t host_irq_acknowledge()
{
    uint32_t line = best_line();
    // With a full stack the line stays pending and the caller sees a spurious interrupt.
    if (line == HOST_IRQ_SPURIOUS || active_count == MAX_NESTING)
        return HOST_IRQ_SPURIOUS;
    pending[line].store(level_held[line].load(std::memory_order_acquire), std::memory_order_release);
    priority_stack[active_count++] = running_priority;
    running_priority = lines[line].priority;
    return line;
}

void host_irq_end(uint32_t line)
{
    if (!valid(line) || active_count == 0)
        return;
    // Pops the latest entry whichever line is named, so interrupts must be ended in the reverse
    // order of their acknowledges.
    running_priority = priority_stack[--active_count];
    note_change();
}

uint8_t host_irq_running_priority()
{
    // Idle does not fit the return type and reads as 0xff, the same as a running line of priority
    // 0xff.
    return running_priority >= IDLE_PRIORITY ? 0xff : static_cast<uint8_t>(running_priority);
}

bool host_irq_cpu_masked()
{
    return cpu_masked;
}

void host_irq_set_entry(host_irq_entry entry)
{
    irq_entry = entry;
}

void host_irq_default_entry()
{
    uint32_t line = host_irq_acknowledge();
    if (line == HOST_IRQ_SPURIOUS)
        return;
    // As on the core: the handler runs with IRQs masked.
    bool was_masked = cpu_masked;
    cpu_masked = true;
    plat_handler_enter();
    if (lines[line].handler)
        lines[line].handler(lines[line].ctx);
    plat_handler_leave();
    // Set directly: plat_irq_restore would take interrupts here, before host_irq_end has dropped
    // the running priority.
    cpu_masked = was_masked;
    host_irq_end(line);
}

unsigned host_irq_depth()
{
    return entry_depth;
}

// ---- clock ----

void host_clock_follow_host(bool follow)
{
    // Read in the old mode before switching, so that time continues without a jump.
    uint64_t now = current_ticks();
    follow_host = follow;
    manual_ticks = now;
    follow_base_ticks = now;
    follow_start = steady::now();
}

uint64_t host_clock_ticks()
{
    return current_ticks();
}

void host_clock_advance(uint64_t ticks)
{
    if (follow_host)
        return;
    manual_advance_to(manual_ticks + ticks);
}

// While hold returns true, a manual-mode wait sleeps for a real raise instead of moving the clock.
void host_clock_hold_while(bool (*hold)())
{
    manual_hold = hold;
}

void host_clock_set(uint32_t counter)
{
    // The clock moves forward to the next time its low 32 bits equal counter. From 0xFFFFFFF0 to
    // 0x10 the wrapped difference is 0x20, so it advances 32 ticks.
    host_clock_advance(static_cast<uint32_t>(counter - static_cast<uint32_t>(manual_ticks)));
}

// Returns -1 when all slots are taken. A pair registered twice is called twice, and one unobserve
// removes both.
int host_clock_observe(host_clock_observer fn, void *ctx)
{
    for (auto &o : observers) {
        if (o.fn == nullptr) {
            o = {fn, ctx};
            return 0;
        }
    }
    return -1;
}

void host_clock_unobserve(host_clock_observer fn, void *ctx)
{
    for (auto &o : observers)
        if (o.fn == fn && o.ctx == ctx)
            o = {nullptr, nullptr};
}

// Drops the observers too, so a model that follows the clock must register again.
void host_platform_reset()
{
    for (unsigned i = 0; i < HOST_IRQ_LINES; i++) {
        lines[i] = {nullptr, nullptr, HOST_IRQ_PRIORITY_DEFAULT, false};
        pending[i].store(false);
        level_held[i].store(false);
    }
    maybe_deliverable.store(false);
    cpu_masked = false;
    priority_mask = 0xff;
    binary_point = 0;
    running_priority = IDLE_PRIORITY;
    active_count = 0;
    entry_depth = 0;
    plat_detail::handler_depth = 0;
    irq_entry = nullptr;
    follow_host = false;
    manual_hold = nullptr;
    manual_ticks = 0;
    follow_base_ticks = 0;
    observed_ticks = 0;
    for (auto &o : observers)
        o = {nullptr, nullptr};
}

namespace {
// Lines start with the default priority, as after a controller reset.
struct initial_state {
    initial_state() { host_platform_reset(); }
} initial_state_instance;
} // namespace

// ---- the platform API ----

uint32_t plat_irq_save()
{
    // The old state is returned so that pairs can nest: an inner restore gets 1 and keeps the
    // mask, the outer one gets 0 and delivers what waited.
    uint32_t state = cpu_masked ? 1u : 0u;
    cpu_masked = true;
    return state;
}

void plat_irq_restore(uint32_t state)
{
    cpu_masked = state != 0;
    if (!cpu_masked)
        interrupt_point();
}

uint32_t plat_clock()
{
    // Lets interrupts in for loops that only poll the clock. In manual mode the read itself does
    // not move time. The 32-bit result wraps after about 42.9 s at 100 MHz.
    interrupt_point();
    return static_cast<uint32_t>(current_ticks());
}

void plat_delay_us(uint32_t us)
{
    uint64_t target = current_ticks() + static_cast<uint64_t>(us) * (PLAT_CLOCK_HZ / 1000000u);
    if (!follow_host) {
        manual_advance_to(target);
        return;
    }
    for (;;) {
        interrupt_point();
        uint64_t now = current_ticks();
        if (now >= target)
            return;
        uint64_t left = target - now;
        // A raise ends the sleep early; the loop then delivers it and sleeps for the rest. The cap
        // keeps observers running during long delays.
        wait_for_raise(left < HOST_WFI_STEP_TICKS ? left : HOST_WFI_STEP_TICKS);
    }
}

void plat_wait_for_interrupt()
{
    interrupt_point();
    // A deliverable line ends the wait even while the CPU mask keeps its handler from running. The
    // flag may also be set with nothing deliverable, so callers must test their condition again.
    if (maybe_deliverable.load(std::memory_order_acquire) || best_line() != HOST_IRQ_SPURIOUS) {
        interrupt_point();
        return;
    }
    // Otherwise the clock itself is stepped, so that an idle loop reaches the next timed event
    // without real waiting.
    if (follow_host || (manual_hold != nullptr && manual_hold()))
        wait_for_raise(HOST_WFI_STEP_TICKS);
    else
        manual_ticks += HOST_WFI_STEP_TICKS;
    interrupt_point();
}

void plat_interrupt_point()
{
    interrupt_point();
}
