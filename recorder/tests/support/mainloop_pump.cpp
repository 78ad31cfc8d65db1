/*
 * Drives the mainloop from a timer that re-arms itself: each tick tests the condition, and success
 * or the deadline ends the run through mainloop_exit. The verdict travels back in a Pump on the
 * caller's stack.
 */
#include "mainloop_pump.h"

#include "mainloop.h"

#include "vqe_common/system.h"

#include <cstdint>

namespace recorder_testing {

namespace {

struct Pump {
    std::function<bool()> condition;
    uint64_t deadline;
    bool met = false;
    bool done = false;
};

void pump_tick(uint64_t id, void* user)
{
    auto* pump = static_cast<Pump*>(user);
    // Tested before the deadline, so a condition that comes true on the last tick still counts as
    // met.
    if (pump->condition()) {
        pump->met = true;
    } else if (vqe_common::getMonotonicTimeMs() < pump->deadline) {
        timer_rearm(id, 1);
        return;
    }
    pump->done = true;
    mainloop_exit(MAINLOOP_EXIT_BIT_TERMINATE);
}

} // namespace

bool pumpMainloop(const std::function<bool()>& condition, int timeout_ms)
{
    // A condition that already holds needs no timer.
    if (condition())
        return true;
    Pump pump;
    pump.condition = condition;
    pump.deadline = vqe_common::getMonotonicTimeMs() + static_cast<uint64_t>(timeout_ms);
    if (timer_add(1, "test_pump", pump_tick, &pump) == 0)
        return false;
    // A run that ends early (a slow poll on a loaded machine) resumes.
    while (!pump.done) {
        if (mainloop_run() == -1)
            return false;
    }
    return pump.met;
}

} // namespace recorder_testing
