// The cubic spline as the LUT driver uses it: state errors, the in-place
// sort the driver reads back, preparation refusing unusable samples without
// touching memory, and the shape of the evaluated curve.

#include "base/errors.h"
#include "maths/maths.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The tests walk one spline record through its states: reset, samples set, prepared by calc_init,
// then evaluated by calc. Spline bundles a record with sample arrays of the full permitted size,
// and its set, prepare and at methods each carry a test one stage further. The record points into
// those arrays and sorts them in place, so a Spline must stay where it is while its record is in
// use. Tests that need a refused call, a full record or guard memory call the C functions directly
// instead.
struct Spline {
    sm_cubic_spline s;
    uint16_t x[SM_SPLINE_MAX_SAMPLES];
    uint16_t y[SM_SPLINE_MAX_SAMPLES];

    Spline() { EXPECT_EQ(sm_cubic_spline_interpolation_reset(&s), 0); }

    // Both lists need the same length and at most SM_SPLINE_MAX_SAMPLES entries, because the
    // copies below are not bounded.
    int set(std::initializer_list<uint16_t> xs, std::initializer_list<uint16_t> ys)
    {
        EXPECT_EQ(xs.size(), ys.size());
        // The samples go into the members first because the spline keeps the pointers and reorders
        // what they point to, which a temporary const list could not survive.
        std::copy(xs.begin(), xs.end(), x);
        std::copy(ys.begin(), ys.end(), y);
        return sm_cubic_spline_interpolation_set_samples(&s, x, y,
                                                         static_cast<unsigned>(xs.size()));
    }

    int prepare(std::initializer_list<uint16_t> xs, std::initializer_list<uint16_t> ys)
    {
        // The first failing step decides the result, so a refused set never reaches calc_init.
        const int rc = set(xs, ys);
        return rc ? rc : sm_cubic_spline_interpolation_calc_init(&s);
    }

    uint16_t at(unsigned xv)
    {
        // The marker makes a calc that reports success without storing anything show up as 57005.
        uint16_t v = 0xDEAD;
        EXPECT_EQ(sm_cubic_spline_interpolation_calc(&s, xv, &v), 0) << "x " << xv;
        return v;
    }
};

TEST(MathsSpline, NullRecordIsRefusedByEveryCall)
{
    // out holds a marker: a refused calc must leave the caller's variable alone, so 7 has to
    // survive.
    uint16_t x[2] = {0, 1}, y[2] = {0, 1}, out = 7;
    EXPECT_EQ(sm_cubic_spline_interpolation_reset(nullptr), -FW_EFAULT);
    EXPECT_EQ(sm_cubic_spline_interpolation_set_samples(nullptr, x, y, 2), -FW_EFAULT);
    EXPECT_EQ(sm_cubic_spline_interpolation_add_samples(nullptr, x, y, 2), -FW_EFAULT);
    EXPECT_EQ(sm_cubic_spline_interpolation_calc_init(nullptr), -FW_EFAULT);
    EXPECT_EQ(sm_cubic_spline_interpolation_calc(nullptr, 0, &out), -FW_EFAULT);
    EXPECT_EQ(out, 7);
}

TEST(MathsSpline, MissingSampleArraysAreRefused)
{
    Spline sp;
    uint16_t x[2] = {0, 1};
    EXPECT_EQ(sm_cubic_spline_interpolation_set_samples(&sp.s, x, nullptr, 2), -FW_EINVAL);
    EXPECT_EQ(sm_cubic_spline_interpolation_set_samples(&sp.s, nullptr, x, 2), -FW_EINVAL);
    EXPECT_EQ(sp.s.state, SM_SPLINE_RESET);
    // Adding is refused anyway while no arrays are held, so valid samples come first; the error
    // below can then only be about the null array.
    ASSERT_EQ(sp.set({0, 100}, {0, 100}), 0);
    EXPECT_EQ(sm_cubic_spline_interpolation_add_samples(&sp.s, x, nullptr, 1), -FW_EINVAL);
    EXPECT_EQ(sp.s.count, 2);
}

TEST(MathsSpline, CallsOutOfOrderAreRefused)
{
    Spline sp;
    uint16_t out = 7;
    // Fresh from reset: nothing to prepare or evaluate.
    EXPECT_EQ(sm_cubic_spline_interpolation_calc_init(&sp.s), -FW_ENOTRECOVERABLE);
    EXPECT_EQ(sm_cubic_spline_interpolation_calc(&sp.s, 0, &out), -FW_ENOTRECOVERABLE);

    // Samples set but not prepared.
    ASSERT_EQ(sp.set({0, 100}, {0, 100}), 0);
    EXPECT_EQ(sm_cubic_spline_interpolation_calc(&sp.s, 50, &out), -FW_ENOTRECOVERABLE);

    // Prepared: preparing again needs new samples first.
    ASSERT_EQ(sm_cubic_spline_interpolation_calc_init(&sp.s), 0);
    // The refused second preparation leaves the finished curve usable, which the evaluation at 50
    // below confirms.
    EXPECT_EQ(sm_cubic_spline_interpolation_calc_init(&sp.s), -FW_ENOTRECOVERABLE);
    EXPECT_EQ(sm_cubic_spline_interpolation_calc(&sp.s, 50, nullptr), -FW_EINVAL);
    EXPECT_EQ(out, 7);
    EXPECT_EQ(sp.at(50), 50);

    // New samples (set or added) send it back to "samples set".
    ASSERT_EQ(sp.set({0, 100}, {0, 200}), 0);
    // The curve of the earlier samples must not answer for the new ones, so evaluation stays
    // closed until the next calc_init.
    EXPECT_EQ(sm_cubic_spline_interpolation_calc(&sp.s, 50, &out), -FW_ENOTRECOVERABLE);
    ASSERT_EQ(sm_cubic_spline_interpolation_calc_init(&sp.s), 0);
    const uint16_t more_x[1] = {300}, more_y[1] = {300};
    ASSERT_EQ(sm_cubic_spline_interpolation_add_samples(&sp.s, more_x, more_y, 1), 0);
    EXPECT_EQ(sm_cubic_spline_interpolation_calc(&sp.s, 50, &out), -FW_ENOTRECOVERABLE);
    EXPECT_EQ(out, 7);
}

TEST(MathsSpline, ResetZeroesTheWholeRecord)
{
    sm_cubic_spline s;
    // A non-zero fill exposes any byte that reset fails to clear.
    std::memset(&s, 0xA5, sizeof(s));
    ASSERT_EQ(sm_cubic_spline_interpolation_reset(&s), 0);
    sm_cubic_spline want;
    // Clearing want with memset also zeroes its padding, which memcmp compares along with the
    // fields.
    std::memset(&want, 0, sizeof(want));
    want.state = SM_SPLINE_RESET;
    EXPECT_EQ(std::memcmp(&s, &want, sizeof(s)), 0);
}

TEST(MathsSpline, SamplesAreSortedStablyInTheCallersArrays)
{
    Spline sp;
    // Each y is the input position of its sample, so the sorted y values show where every sample
    // came from.
    ASSERT_EQ(sp.set({500, 100, 300, 100, 0}, {1, 2, 3, 4, 5}), 0);
    const uint16_t want_x[] = {0, 100, 100, 300, 500};
    const uint16_t want_y[] = {5, 2, 4, 3, 1}; // the two x = 100 keep their order
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(sp.x[i], want_x[i]) << i;
        EXPECT_EQ(sp.y[i], want_y[i]) << i;
    }
    // The record holds the caller's addresses rather than copies, so the arrays must outlive its
    // use.
    EXPECT_EQ(sp.s.x, sp.x);
    EXPECT_EQ(sp.s.y, sp.y);
    EXPECT_EQ(sp.s.count, 5);
}

TEST(MathsSpline, AtMost24SamplesAreTaken)
{
    sm_cubic_spline s;
    uint16_t x[30], y[30];
    for (int i = 0; i < 30; i++) {
        // The values run from 60000 down to 2000, so they stay positive and a sort of all 30 would
        // put 2000 first.
        x[i] = static_cast<uint16_t>(60000 - 2000 * i); // descending
        y[i] = static_cast<uint16_t>(i);
    }
    ASSERT_EQ(sm_cubic_spline_interpolation_reset(&s), 0);
    ASSERT_EQ(sm_cubic_spline_interpolation_set_samples(&s, x, y, 30), 0);
    EXPECT_EQ(s.count, 24);
    for (int i = 0; i < 24; i++) {
        // Only the first 24 take part in the sort: x[0] becomes 60000 - 2000 * 23 = 14000, with y
        // 23.
        EXPECT_EQ(x[i], 60000 - 2000 * (23 - i)) << i;
        EXPECT_EQ(y[i], 23 - i) << i;
    }
    for (int i = 24; i < 30; i++) // beyond the 24th: not the spline's
        EXPECT_EQ(x[i], 60000 - 2000 * i) << i;
    EXPECT_EQ(sm_cubic_spline_interpolation_calc_init(&s), 0);
}

// A record inside a larger structure, as in the settings records: a refused
// preparation must leave every byte around and inside it as it was.
struct Embedded {
    uint32_t before[4];
    sm_cubic_spline s;
    uint32_t after[4];
};

// Only the first n entries of x and y are samples; the rest are filler.
struct UnusableCase {
    const char *what;
    unsigned n;
    uint16_t x[3];
    uint16_t y[3];
};

// Preparation needs at least two samples and no repeated x, since two samples at one x would leave
// an interval of zero width.
const UnusableCase unusable_cases[] = {
    {"no samples", 0, {0, 0, 0}, {0, 0, 0}},
    {"one sample", 1, {1000, 0, 0}, {500, 0, 0}},
    {"repeated x", 3, {0, 2000, 2000}, {0, 100, 200}},
    {"two samples at one x", 2, {7, 7, 0}, {1, 2, 0}},
};

TEST(MathsSpline, UnusableSamplesAreRefusedWithoutWriting)
{
    for (const auto &c : unusable_cases) {
        SCOPED_TRACE(c.what);
        Embedded e;
        for (auto &w : e.before)
            w = 0xC0FFEE00;
        for (auto &w : e.after)
            w = 0x0BADF00D;
        // set_samples sorts through the pointers it is given, so the const table rows are copied
        // to writable arrays.
        uint16_t x[3], y[3];
        std::memcpy(x, c.x, sizeof(x));
        std::memcpy(y, c.y, sizeof(y));
        ASSERT_EQ(sm_cubic_spline_interpolation_reset(&e.s), 0);
        ASSERT_EQ(sm_cubic_spline_interpolation_set_samples(&e.s, x, y, c.n), 0);
        Embedded snapshot;
        // Taken after set_samples, so it holds the state calc_init starts from; memcpy carries
        // padding over too, which the memcmp needs.
        std::memcpy(&snapshot, &e, sizeof(e));

        EXPECT_EQ(sm_cubic_spline_interpolation_calc_init(&e.s), -FW_EINVAL);
        EXPECT_EQ(std::memcmp(&snapshot, &e, sizeof(e)), 0);
        // The refusal does not fall back to reset: the samples are still held, only evaluation is
        // closed.
        EXPECT_EQ(e.s.state, SM_SPLINE_SAMPLES_SET);
        uint16_t out = 7;
        EXPECT_EQ(sm_cubic_spline_interpolation_calc(&e.s, 1000, &out), -FW_ENOTRECOVERABLE);
        EXPECT_EQ(out, 7);
    }
}

TEST(MathsSpline, AddingNeedsHeldArraysAndAppendsUnsorted)
{
    sm_cubic_spline s;
    ASSERT_EQ(sm_cubic_spline_interpolation_reset(&s), 0);
    const uint16_t ax[2] = {10, 20}, ay[2] = {1, 2};
    // After a reset there are no caller arrays to append to, so the call fails and neither count
    // nor state moves.
    EXPECT_EQ(sm_cubic_spline_interpolation_add_samples(&s, ax, ay, 2), -FW_ENOTRECOVERABLE);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.state, SM_SPLINE_RESET);

    // Added samples are written behind the first three in these same arrays, so they need room for
    // the full 24.
    uint16_t x[SM_SPLINE_MAX_SAMPLES] = {0, 30000, 1000};
    uint16_t y[SM_SPLINE_MAX_SAMPLES] = {0, 30000, 1000};
    ASSERT_EQ(sm_cubic_spline_interpolation_set_samples(&s, x, y, 3), 0);
    const uint16_t more_x[2] = {65535, 40000}, more_y[2] = {65535, 40000};
    ASSERT_EQ(sm_cubic_spline_interpolation_add_samples(&s, more_x, more_y, 2), 0);
    EXPECT_EQ(s.count, 5);
    const uint16_t want[5] = {0, 1000, 30000, 65535, 40000}; // sorted, then appended as given
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(x[i], want[i]) << i;

    // More than the room left: the record stops at 24.
    uint16_t many_x[30], many_y[30];
    for (int i = 0; i < 30; i++)
        many_x[i] = many_y[i] = static_cast<uint16_t>(41000 + i);
    // Five samples are held, so 19 of the 30 fit and the call still returns 0. The last one taken
    // is many_x[18], which lands in x[23] as 41018.
    ASSERT_EQ(sm_cubic_spline_interpolation_add_samples(&s, many_x, many_y, 30), 0);
    EXPECT_EQ(s.count, 24);
    EXPECT_EQ(x[23], 41000 + 18);
    EXPECT_EQ(s.state, SM_SPLINE_SAMPLES_SET);
}

TEST(MathsSpline, TwoSamplesGiveTheIdentity)
{
    Spline sp;
    // Given in descending order, so the straight line also depends on the sort.
    ASSERT_EQ(sp.prepare({65535, 0}, {65535, 0}), 0);
    for (unsigned xv = 0; xv <= 65535; xv++)
        ASSERT_EQ(sp.at(xv), xv);
}

TEST(MathsSpline, OutsideEveryIntervalGivesTheLastSample)
{
    Spline sp;
    ASSERT_EQ(sp.prepare({1000, 2000, 3000}, {500, 1500, 800}), 0);
    // The three y values differ, so 800 identifies the last sample; below the first position the
    // answer is 800 too, not the nearer 500.
    EXPECT_EQ(sp.at(3001), 800);
    EXPECT_EQ(sp.at(65535), 800);
    EXPECT_EQ(sp.at(0xFFFFFFFFu), 800);
    // Below a first sample that lies above 0 as well.
    EXPECT_EQ(sp.at(999), 800);
    EXPECT_EQ(sp.at(0), 800);
}

TEST(MathsSpline, SamplesAreMetAtTheirPositions)
{
    Spline sp;
    const uint16_t xs[] = {0, 496, 1008, 1184, 4080, 15344, 40176, 65535};
    const uint16_t ys[] = {0, 2234, 4536, 5327, 14000, 30000, 52000, 65535};
    // The arrays are filled directly because set takes only braced lists, and xs and ys are needed
    // again for the comparison.
    std::copy(std::begin(xs), std::end(xs), sp.x);
    std::copy(std::begin(ys), std::end(ys), sp.y);
    ASSERT_EQ(sm_cubic_spline_interpolation_set_samples(&sp.s, sp.x, sp.y, 8), 0);
    ASSERT_EQ(sm_cubic_spline_interpolation_calc_init(&sp.s), 0);
    // The first sample starts an interval and is returned unchanged; the
    // others end one, where the cubic meets them up to float rounding.
    EXPECT_EQ(sp.at(xs[0]), ys[0]);
    for (int i = 1; i < 8; i++)
        EXPECT_NEAR(sp.at(xs[i]), ys[i], 1) << "sample " << i;
}

TEST(MathsSpline, OvershootIsClippedNotWrapped)
{
    // Symmetric samples: between the two middle samples the natural spline
    // bulges beyond the code range, above in the first set, below in the
    // second.
    Spline up;
    // Halfway between the middle samples the natural spline rises 0.15 * 65535, about 9830, above
    // them. That is roughly 75365, which would wrap to about 9829 in 16 bits; the second set dips
    // equally far below 0.
    ASSERT_EQ(up.prepare({0, 100, 200, 300}, {0, 65535, 65535, 0}), 0);
    Spline down;
    ASSERT_EQ(down.prepare({0, 100, 200, 300}, {65535, 0, 0, 65535}), 0);
    for (unsigned xv = 100; xv <= 200; xv++) {
        EXPECT_EQ(up.at(xv), 65535) << xv;
        EXPECT_EQ(down.at(xv), 0) << xv;
    }
}

TEST(MathsSpline, WideIntervalsStayFinite)
{
    // Widths above 46340 would overflow a 32-bit square.
    Spline sp;
    // The first interval is 50000 wide, and its square, 2500000000, is beyond a signed 32-bit
    // integer. The samples lie on a straight line, so each result should equal its position to
    // within rounding.
    ASSERT_EQ(sp.prepare({0, 50000, 65535}, {0, 50000, 65535}), 0);
    for (unsigned xv = 0; xv <= 65535; xv += 97)
        EXPECT_NEAR(sp.at(xv), xv, 1) << xv;
}

} // namespace
