// Builds the tables the drivers build (a 1024-entry PQ table, a 1024-entry
// table through two splines, a 4096-entry knee table) and reports each as a
// ratio against a baseline in the same run: the same curve through the C
// library's powf, or plain linear interpolation over the same samples.
// Usage: maths_bench [--smoke]

#include "maths/maths.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kEntries = 1024;
constexpr int kKneeEntries = 4096;

// Every timed table adds one of its entries to this volatile, so the compiler cannot drop the
// table work as unused.
volatile uint32_t g_sink;
volatile int g_brightness = 1000; // read per entry, as sm_pq takes it per call

// Spreads the entry index over the full 16-bit input range, truncating: entry 1 gives 65535 / 1023
// = 64 and entry 1023 gives exactly 65535. The largest product, 1023 * 65535, still fits an int.
uint32_t node(int i)
{
    return static_cast<uint32_t>(i * 65535 / (kEntries - 1));
}

uint32_t out_rule(float v)
{
    // Rounds to the nearest 16-bit code: v = 0.5 gives 32768.5 and so 32768, while v = 1 gives
    // 65536.5 and is held at 65535.
    const float r = 0.5f + 65536.0f * v;
    // Written as a negated comparison so that a NaN also ends as 0. Both limits are applied before
    // the cast, because converting an out-of-range float to an integer is undefined.
    if (!(r > 0.0f))
        return 0;
    return r >= 65535.0f ? 65535u : static_cast<uint32_t>(r);
}

// PQ ---------------------------------------------------------------------------

void pq_ours(uint32_t *t)
{
    for (int i = 0; i < kEntries; i++)
        t[i] = sm_pq(node(i), 16, 16, g_brightness);
}

// The same chain per entry, as sm_pq computes it (the scene scale included).
void pq_libm(uint32_t *t)
{
    for (int i = 0; i < kEntries; i++) {
        // The scale does not depend on i but is worked out again for every entry, to match a
        // function that takes the brightness on each call. At 1000, L is 10 and emax comes to
        // about 0.125.
        const float L = static_cast<float>(g_brightness) / 100.0f;
        const float e2 = (powf(L, 1 / 2.4f) + 0.099f) / 1.099f;
        const float emax = powf(e2, 1 / 0.45f) / 59.5208f;
        const float E = emax * (static_cast<float>(node(i)) / 65536.0f);
        // A straight segment near black, a power curve above it. The two meet at the threshold:
        // 267.84 * 0.0003024 and the power branch both give about 0.081.
        const float Ep = E <= 0.0003024f ? 267.84f * E : 1.099f * powf(59.5208f * E, 0.45f) - 0.099f;
        const float P = powf(powf(Ep, 2.4f) / 100.0f, 0.1593017578125f);
        t[i] = out_rule(powf((0.8359375f + 18.8515625f * P) / (1.0f + 18.6875f * P), 78.84375f));
    }
}

// Two splines --------------------------------------------------------------------

struct Curve {
    uint16_t x[SM_SPLINE_MAX_SAMPLES];
    uint16_t y[SM_SPLINE_MAX_SAMPLES];
    int n;
    // Built from x and y by make_curves, so the spline and the linear baseline work from the same
    // samples.
    sm_cubic_spline s;
};

Curve g_master;
Curve g_colour;

void make_curves()
{
    // The inputs rise strictly from 0 to 65535. linear_at relies on this: every 16-bit input falls
    // into a segment, and no segment has zero width to divide by.
    static const uint16_t mx[24] = {0, 496, 1008, 1184, 1520, 2032, 2544, 3056,
                                    4080, 5104, 6128, 7152, 9200, 11248, 13296, 15344,
                                    19440, 23536, 27632, 31728, 40176, 48624, 57072, 65535};
    g_master.n = 24;
    for (int i = 0; i < 24; i++) {
        g_master.x[i] = mx[i];
        g_master.y[i] = static_cast<uint16_t>(sm_gamma(mx[i], 18, 4500, 0, 1099, 450, -99, 1000, 16, 16));
    }
    g_colour.n = 9;
    for (int i = 0; i < 9; i++) {
        g_colour.x[i] = static_cast<uint16_t>(i * 65535 / 8);
        // A slope of 1.05 with every odd sample lifted by 700, so the curve bends at each sample
        // but still rises. Sample 1 is 8191 * 1.05 + 700, stored as 9300; sample 8 would be about
        // 68811 and is capped to fit 16 bits.
        g_colour.y[i] = static_cast<uint16_t>(std::min(65535.0, i * 65535 / 8 * 1.05 + (i % 2) * 700));
    }
    for (Curve *c : {&g_master, &g_colour}) {
        if (sm_cubic_spline_interpolation_reset(&c->s) != 0 ||
            sm_cubic_spline_interpolation_set_samples(&c->s, c->x, c->y, static_cast<unsigned>(c->n)) != 0 ||
            sm_cubic_spline_interpolation_calc_init(&c->s) != 0) {
            std::fprintf(stderr, "spline set-up failed\n");
            std::exit(1);
        }
    }
}

// The master curve's output is the colour curve's input, so an entry costs two spline evaluations.
// splines_linear chains the same two curves in the same order.
void splines_ours(uint32_t *t)
{
    for (int i = 0; i < kEntries; i++) {
        uint16_t m = 0, v = 0;
        sm_cubic_spline_interpolation_calc(&g_master.s, node(i), &m);
        sm_cubic_spline_interpolation_calc(&g_colour.s, m, &v);
        t[i] = v;
    }
}

// Scans for the segment holding xv, interpolates and rounds. On the colour curve, 4096 lies
// between (0, 0) and (8191, 9300), so f is about 0.5 and the result is 4651. An input equal to an
// inner sample matches the segment ending there, with f = 1.
uint16_t linear_at(const Curve &c, uint32_t xv)
{
    for (int i = 0; i + 1 < c.n; i++) {
        if (c.x[i] <= xv && xv <= c.x[i + 1]) {
            const float f = static_cast<float>(xv - c.x[i]) / static_cast<float>(c.x[i + 1] - c.x[i]);
            return static_cast<uint16_t>(c.y[i] + f * (static_cast<float>(c.y[i + 1]) - c.y[i]) + 0.5f);
        }
    }
    // Reached only when xv lies outside the samples; the last output is then held.
    return c.y[c.n - 1];
}

void splines_linear(uint32_t *t)
{
    for (int i = 0; i < kEntries; i++)
        t[i] = linear_at(g_colour, linear_at(g_master, node(i)));
}

// Knee ---------------------------------------------------------------------------

sm_knee_param g_knee;

// Reads g_knee, which main must have initialised first. The table has one entry per 12-bit input
// code.
void knee_ours(uint32_t *t)
{
    for (uint32_t c = 0; c < kKneeEntries; c++)
        sm_knee_gain_function(&g_knee, c, &t[c], 12, 14);
}

void knee_libm(uint32_t *t)
{
    for (uint32_t c = 0; c < kKneeEntries; c++) {
        const float g = static_cast<float>(c) / 4096.0f;
        // Below the knee point the gain is 1. With a point above zero, this branch also takes c =
        // 0, where the division by g would fail.
        const float h = g < g_knee.point ? 1.0f : (g_knee.a * powf(g + g_knee.c, 0.5f) - g_knee.b) / g;
        // Gains are stored with 14 fractional bits, so a gain of 1 becomes 16384.
        t[c] = static_cast<uint32_t>(0.5f + 16384.0f * h);
    }
}

// ---------------------------------------------------------------------------------

double seconds_per_table(void (*fn)(uint32_t *), uint32_t *t, int reps, int rounds)
{
    // Each round averages over its reps, and the fastest round is kept, since interference from
    // the rest of the machine only adds time.
    double best = 1e30;
    for (int r = 0; r < rounds; r++) {
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < reps; k++) {
            fn(t);
            // The modulo keeps the index inside the smallest table, whatever the number of reps.
            g_sink = g_sink + t[k % kEntries];
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / reps;
        if (s < best)
            best = s;
    }
    return best;
}

uint32_t max_difference(const uint32_t *a, const uint32_t *b, int n)
{
    uint32_t worst = 0;
    for (int i = 0; i < n; i++) {
        // Subtracts the smaller from the larger, because the values are unsigned: 5 - 7 would wrap
        // to a huge number instead of giving 2.
        const uint32_t d = a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
        if (d > worst)
            worst = d;
    }
    return worst;
}

void report(const char *name, int entries, void (*ours)(uint32_t *), void (*base)(uint32_t *),
            const char *base_name, int reps, int rounds)
{
    // Sized for the largest table, so entries must not exceed kKneeEntries. After the timing they
    // still hold the last tables built, which max_difference compares without another run.
    static uint32_t a[kKneeEntries], b[kKneeEntries];
    const double t_ours = seconds_per_table(ours, a, reps, rounds);
    const double t_base = seconds_per_table(base, b, reps, rounds);
    std::printf("%-18s %5d entries  %9.1f us/table  %-22s %9.1f us/table  ratio %.2f  max diff %" PRIu32 "\n",
                name, entries, t_ours * 1e6, base_name, t_base * 1e6, t_ours / t_base,
                max_difference(a, b, entries));
}

} // namespace

int main(int argc, char **argv)
{
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    const int reps = smoke ? 5 : 200;
    const int rounds = smoke ? 2 : 7;

    // The curves and the knee parameters are globals the table functions read, so both are
    // prepared before the first report and stay out of the timings.
    make_curves();
    if (sm_init_knee_function(&g_knee, 50, 30) != 0)
        return 1;

    std::printf("tone-curve tables (ratio = firmware maths / baseline; below 1 is faster)\n");
    report("pq 1000 cd/m2", kEntries, pq_ours, pq_libm, "powf chain:", reps, rounds);
    report("master + colour", kEntries, splines_ours, splines_linear, "linear interpolation:", reps, rounds);
    report("knee 50 % / 30 deg", kKneeEntries, knee_ours, knee_libm, "powf:", reps, rounds);
    return 0;
}
