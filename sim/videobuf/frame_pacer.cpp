#include "frame_pacer.h"

#include <cmath>
#include <limits>

namespace sim {

void FramePacer::restart(int64_t now_ns, double fps)
{
    start_ns_ = now_ns;
    fps_ = fps;
    next_ = 1;
}

int64_t FramePacer::periodStart(uint64_t k) const
{
    // A rate near 0 pauses the source: its next period is out of reach.
    const double offset = std::ceil(static_cast<double>(k) * 1e9 / fps_);
    if (offset >= static_cast<double>(std::numeric_limits<int64_t>::max() / 2))
        return std::numeric_limits<int64_t>::max();
    return start_ns_ + static_cast<int64_t>(offset);
}

FramePacer::Step FramePacer::step(int64_t now_ns)
{
    if (fps_ <= 0 || now_ns < periodStart(next_))
        return Step{false, 0};
    // The period `now` is in; rounding of the division is mended against
    // the same boundaries next_due_ns() reports.
    uint64_t current = static_cast<uint64_t>(static_cast<double>(now_ns - start_ns_) * fps_ / 1e9);
    while (current > next_ && periodStart(current) > now_ns)
        --current;
    while (periodStart(current + 1) <= now_ns)
        ++current;
    if (current < next_)
        current = next_;
    const uint64_t skipped = current - next_;
    skipped_ += skipped;
    next_ = current + 1;
    return Step{true, skipped};
}

int64_t FramePacer::next_due_ns() const
{
    return fps_ > 0 ? periodStart(next_) : std::numeric_limits<int64_t>::max();
}

} // namespace sim
