// When a simulated frame source makes its frames: one per frame period
// against the clock, as a sensor does. A source that is late (a loaded
// machine, a stopped process) makes the frame of the period it is in and
// skips the ones whose periods have passed; it never makes them up in a
// burst, which no sensor does and which overruns a recorder's ring.
#pragma once

#include <cstdint>

namespace sim {

class FramePacer {
public:
    // Starts counting periods at `now_ns`: the first frame is due one period
    // later. A rate of 0 or less makes nothing.
    void restart(int64_t now_ns, double fps);

    struct Step {
        bool make;         // the frame of the current period is due now
        uint64_t skipped;  // periods that passed without their frame
    };
    // What the source does at `now_ns` (a monotonic time, never going back).
    Step step(int64_t now_ns);

    // When the next frame is due (INT64_MAX: never).
    int64_t next_due_ns() const;
    uint64_t skipped() const { return skipped_; }

private:
    // Time of the start of period `k` (k = 1: the first frame).
    int64_t periodStart(uint64_t k) const;

    int64_t start_ns_ = 0;
    double fps_ = 0;
    uint64_t next_ = 1;  // the period whose frame comes next
    uint64_t skipped_ = 0;
};

} // namespace sim
