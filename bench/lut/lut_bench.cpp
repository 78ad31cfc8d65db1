// What filling a table costs the main loop: the LUT driver's three-colour
// sample-curve fill (1024 entries each), its PQ fill and the ISP's WDR knee
// table, each against writing the very words it wrote through hw_access in
// the same runs (16 entries for the LUT, one gain register at a time for the
// WDR table), measured in the same run.
// The absolute time per fill is printed too: the main loop blocks for it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "board/board.h"
#include "board/hw_access.h"
#include "host/board_models.h"
#include "isp/isp.h"
#include "isp/isp_meas.h"
#include "lut/lut.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint32_t ISP0 = 0x80400000u;
constexpr uint32_t LUT0 = ISP0 + LUT_BLOCK_OFFSET;

template <typename F>
double us_once(F&& body)
{
    const auto t0 = clock_type::now();
    body();
    const auto t1 = clock_type::now();
    return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct pair_times {
    double subject;
    double baseline;
};

// Subject and baseline alternate round by round, so that a busy machine
// slows both alike; the medians are compared.
template <typename S, typename B>
pair_times interleaved(uint32_t rounds, S&& subject, B&& baseline)
{
    std::vector<double> s, b;
    for (uint32_t r = 0; r < rounds; ++r) {
        s.push_back(us_once(subject));
        b.push_back(us_once(baseline));
    }
    return {median(s), median(b)};
}

std::vector<uint32_t> words_at(uint32_t address, uint32_t count)
{
    std::vector<uint32_t> w(count);
    for (uint32_t i = 0; i < count; ++i)
        w[i] = fpga_model_peek(address + 4 * i);
    return w;
}

void report(const char* what, double subject, double baseline)
{
    printf("%-40s %10.1f us/fill   baseline %8.1f us   %6.1fx\n", what, subject, baseline,
           baseline > 0 ? subject / baseline : 0.0);
}

// The same words, written as the driver writes them.
void write_runs(uint32_t address, const std::vector<uint32_t>& words, uint32_t run)
{
    for (uint32_t i = 0; i < words.size(); i += run)
        hw_access_write(0, address + 4 * i, &words[i], 4 * run);
}

} // namespace

int main(int argc, char** argv)
{
    const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    const uint32_t rounds = smoke ? 3 : 200;

    board_models_reset();
    lut_ctx* lut = nullptr;
    isp_ctx* isp = nullptr;
    if (init_fpga_device() != 0 || lut_init(0, ISP0, &lut) != 0 || isp_init(0, ISP0, 0, 0x80520000u, &isp) != 0) {
        fprintf(stderr, "lut_bench: set-up failed\n");
        return 1;
    }

    // Factory master curve and straight colour curves.
    static lut_sample_curve curves[4];
    lut_init_gamma(&curves[3], 18, 4500, 0, 1099, 450, -99);
    for (int k = 0; k < 3; ++k)
        lut_init_linear(&curves[k]);
    int rc = 0;
    for (uint32_t k = 0; k < 4; ++k)
        rc |= lut_init_interpolate(lut, 3 - k, &curves[3 - k]);
    // One fill first gives the words the baselines write.
    auto fill_samples = [&] {
        for (uint32_t c = 0; c < 3; ++c)
            rc |= lut_interpolate(lut, c, 0);
    };
    fill_samples();
    std::vector<std::vector<uint32_t>> colour(3);
    for (uint32_t c = 0; c < 3; ++c)
        colour[c] = words_at(LUT0 + c * LUT_WINDOW_SIZE, LUT_SIZE_HIGH);
    const pair_times samples = interleaved(rounds, fill_samples, [&] {
        for (uint32_t c = 0; c < 3; ++c)
            write_runs(LUT0 + c * LUT_WINDOW_SIZE, colour[c], LUT_RUN);
    });

    auto fill_pq = [&] { rc |= lut_fixed(lut, 2, 1, 1000); };
    fill_pq();
    const std::vector<uint32_t> pq_words = words_at(LUT0, LUT_SIZE_HIGH);
    const pair_times pq =
        interleaved(rounds, fill_pq, [&] { write_runs(LUT0 + 3 * LUT_WINDOW_SIZE, pq_words, LUT_RUN); });

    auto fill_wdr = [&] { rc |= isp_wdr_set(isp, 50, 30); };
    fill_wdr();
    const std::vector<uint32_t> wdr_words = words_at(ISP0 + ISP_WDR_GAINS, ISP_WDR_ENTRIES);
    const pair_times wdr = interleaved(rounds, fill_wdr, [&] { write_runs(ISP0 + ISP_WDR_GAINS, wdr_words, 1); });

    // The fills must have written what the baselines rewrite.
    if (rc != 0 || words_at(LUT0, LUT_SIZE_HIGH) != pq_words || pq_words == colour[0]) {
        fprintf(stderr, "lut_bench: a fill failed (%d)\n", rc);
        return 1;
    }
    printf("Table fills, medians of %u interleaved rounds (host time; the main loop blocks for the fill)\n",
           rounds);
    report("sample curves, 3 colours x 1024", samples.subject, samples.baseline);
    report("PQ, 1024 entries, all colours", pq.subject, pq.baseline);
    report("WDR knee 50/30, 1024 gains", wdr.subject, wdr.baseline);
    return 0;
}
