// The frame source's pacing on a clock the test moves.
#include "frame_pacer.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kT0 = 5000 * kMs;  // any monotonic time

TEST(FramePacerTest, OneFramePerPeriodAndMissedPeriodsAreSkippedNotMadeUp)
{
    // 100 fps: period n starts at n x 10 ms.
    struct Case {
        int64_t at_ms;
        bool make;
        uint64_t skipped;
    };
    // The rows run on one pacer, so each depends on the period the row before it reached. The step
    // at 10080 ms lands in period 1008 after period 8 was made, which leaves periods 9 to 1007,
    // 999 of them, as skipped.
    const Case cases[] = {
        {0, false, 0},   {9, false, 0},  {10, true, 0},  {19, false, 0}, {20, true, 0},
        {75, true, 4},   // periods 3..6 passed while the source was late
        {76, false, 0},  {80, true, 0},  {10080, true, 999},  // a process stopped for ten seconds
        {10090, true, 0},
    };
    sim::FramePacer pacer;
    pacer.restart(kT0, 100);
    uint64_t skipped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at_ms);
        const sim::FramePacer::Step step = pacer.step(kT0 + c.at_ms * kMs);
        EXPECT_EQ(c.make, step.make);
        EXPECT_EQ(c.skipped, step.skipped);
        skipped += step.skipped;
    }
    EXPECT_EQ(skipped, pacer.skipped());
    // The last step made period 1009, so the next one due is 1010, at 1010 x 10 ms.
    EXPECT_EQ(kT0 + 10100 * kMs, pacer.next_due_ns());
}

TEST(FramePacerTest, SourceOnTimeAtOddRatesSkipsNothing)
{
    for (double fps : {500.0, 50.0, 29.97, 7.0}) {
        SCOPED_TRACE(fps);
        // Waking exactly when told, and a little after it.
        for (int64_t late : {int64_t{0}, int64_t{300000}}) {
            // The 0.3 ms of lateness is well below the shortest period here, 2 ms at 500 fps, so
            // no period may be lost to it.
            sim::FramePacer pacer;
            pacer.restart(kT0, fps);
            uint64_t made = 0;
            int64_t now = kT0;
            while (now < kT0 + 10000 * kMs) {
                now = pacer.next_due_ns() + late;
                made += pacer.step(now).make ? 1 : 0;
                EXPECT_FALSE(pacer.step(now).make) << "two frames at one time";
            }
            EXPECT_EQ(0u, pacer.skipped());
            // One frame of tolerance covers rates whose periods do not fill ten seconds evenly,
            // such as 299.7 frames at 29.97 fps.
            EXPECT_NEAR(10 * fps, static_cast<double>(made), 1.0);
        }
    }
}

TEST(FramePacerTest, EveryPeriodIsMadeOrSkippedWhateverTheWakeUps)
{
    sim::FramePacer pacer;
    pacer.restart(kT0, 500);
    uint64_t made = 0;
    uint64_t x = 12345;
    int64_t now = kT0;
    for (int i = 0; i < 5000; ++i) {
        // A generator with a fixed seed gives the same wake-ups on every run; the unsigned product
        // wraps by definition.
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        now += static_cast<int64_t>((x >> 33) % (7 * kMs));  // 0 to 7 ms: often late
        made += pacer.step(now).make ? 1 : 0;
    }
    const uint64_t periods = static_cast<uint64_t>((now - kT0) / (2 * kMs));
    EXPECT_EQ(periods, made + pacer.skipped());
    EXPECT_GT(pacer.skipped(), 0u);
}

TEST(FramePacerTest, NoRateOrANearZeroOneMakesNothing)
{
    for (double fps : {0.0, 1e-12}) {
        SCOPED_TRACE(fps);
        sim::FramePacer pacer;
        pacer.restart(kT0, fps);
        EXPECT_FALSE(pacer.step(kT0 + 1000 * kMs).make);
        // At 1e-12 fps a period would be 1e21 ns, more than int64_t holds, so INT64_MAX stands for
        // never due.
        EXPECT_EQ(INT64_MAX, pacer.next_due_ns());
    }
}

} // namespace
