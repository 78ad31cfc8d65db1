// What auto exposure and auto white balance add to the ISP interrupt of the
// live chain: the whole interrupt (status, result records, callbacks) with
// the evaluation running, against the same interrupt delivering the same
// results with auto exposure off and no white-balance callback, measured
// in the same run. Cases: a typical scene (16 bins, one loop pass or two),
// a heavy one (clipped top bin spread over 46 bins, many loop passes, four
// time candidates), and the white-balance callback. The absolute time per
// interrupt is printed against a 2 ms frame. The smoke run fails on any
// heap allocation inside the interrupt.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ae/ae.h"
#include "ae/awb.h"
#include "board/board.h"
#include "chain/chain.h"
#include "chain/chain_blocks.h"
#include "device/device.h"
#include "host/board_models.h"
#include "host/isp_model.h"
#include "host/scene_model.h"
#include "isp/isp.h"
#include "sensor/isi_access.h"
#include "settings/settings.h"

#include "alloc_counter.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr uint32_t ISP0 = 0x80400000u;
constexpr uint32_t SENSOR_ITF = 0x80500000u;
constexpr uint32_t DEFECT = 0x80520000u;
constexpr uint32_t SOURCE_WB = 1u << 4;
constexpr uint32_t SOURCE_HIST = 1u << 15;
constexpr uint32_t SOURCE_EXPOSURE = 1u << 18;

// A sensor that takes every pair.
int sensor_ioctl(device*, uint32_t code, void*, uint32_t)
{
    (void)code;
    return 0;
}
device sensor_dev = {0, DEV_FLAG_NO_LOCK | DEV_FLAG_OPEN, nullptr, nullptr, sensor_ioctl, nullptr, nullptr, nullptr};
isi_itf_device sensor_record = {&sensor_dev, nullptr, nullptr, nullptr, nullptr};

isp_ctx* isp0 = nullptr;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void ae_settings(aexp_ctx* a, uint32_t mode)
{
    a->mode = mode;
    a->interval = 1;
    a->setpoint = 1000;
    a->min_exposure = 5;
    a->gain_limit = 20000;
    a->tolerance = 0;   // never within tolerance: the loop always runs
    a->gain_weight = 8000;
    a->time_weight = 250;
    a->iris_weight = 0;
    a->max_time = 10000;
    a->lowpass_len = 30;
    a->isp = isp0;
}

// One interrupt: the ISP model raises the sources with these results, the
// driver's handler reads them and calls the callbacks.
void interrupt(uint32_t sources, const isp_model_results& r)
{
    isp_model_complete(0, sources, &r);
    isp_irq_handler(isp0);
}

struct result {
    double subject_us;
    double baseline_us;
    uint64_t allocations;
};

template <typename SetSubject, typename SetBaseline>
result measure(uint32_t rounds, uint32_t sources, const isp_model_results& r, SetSubject subject,
               SetBaseline baseline)
{
    std::vector<double> s, b;
    uint64_t allocations = 0;
    for (uint32_t k = 0; k < rounds; ++k) {
        subject();
        const uint64_t before = bench_allocations();
        auto t0 = clock_type::now();
        interrupt(sources, r);
        auto t1 = clock_type::now();
        allocations += bench_allocations() - before;
        s.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        baseline();
        t0 = clock_type::now();
        interrupt(sources, r);
        t1 = clock_type::now();
        b.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    return {median(s), median(b), allocations};
}

void report(const char* what, const result& r)
{
    printf("%-44s %8.2f us/interrupt (%5.2f %% of a 2 ms frame)   baseline %6.2f us   %6.2fx   allocations %llu\n",
           what, r.subject_us, r.subject_us / 20.0, r.baseline_us,
           r.baseline_us > 0 ? r.subject_us / r.baseline_us : 0.0,
           static_cast<unsigned long long>(r.allocations));
}

}  // namespace

int main(int argc, char** argv)
{
    const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    const uint32_t rounds = smoke ? 50 : 5000;

    board_models_reset();
    board_layer_reset();
    isp_reset_state();
    if (init_fpga_device() != 0 || isp_init(0, ISP0, SENSOR_ITF, DEFECT, &isp0) != 0) {
        fprintf(stderr, "aexp_bench: no ISP\n");
        return 1;
    }
    isi_access_forget_device();
    if (isi_access_register_device(0, &sensor_record) != 0) {
        fprintf(stderr, "aexp_bench: no sensor\n");
        return 1;
    }
    for (uint32_t source : {ISP_EVENT_HIST_DONE, ISP_EVENT_EXPOSURE_DONE, ISP_EVENT_WB_DONE})
        isp_enable_irq(isp0, source);
    isp_register_irq_handler(isp0, ISP_EVENT_HIST_DONE, chain_histogram_done_cb, &g_aexp);
    isp_register_irq_handler(isp0, ISP_EVENT_EXPOSURE_DONE, chain_exposure_done_cb, &g_aexp);
    g_critical_settings.fps_index = 0;   // 24 fps: four time candidates
    g_critical_settings.video_mode = 8;

    // Typical: a grey scene a stop under the setpoint.
    isp_model_results typical;
    scene_exposure e;
    scene_render(scene_uniform(500), e, &typical);
    // Heavy: most of the picture clipped, the top bin spread over 46 bins,
    // the loop walking far.
    isp_model_results heavy;
    scene_render(scene_uniform(30000), e, &heavy);
    heavy.hist_bins[14] = 1;
    heavy.hist_bins[15] = 0xFFFFF;

    const uint32_t ae_sources = SOURCE_EXPOSURE | SOURCE_HIST;
    const auto ae_on = [] { ae_settings(&g_aexp, 1); };
    const auto ae_off = [] { ae_settings(&g_aexp, 0); };
    const result typ = measure(rounds, ae_sources, typical, ae_on, ae_off);
    const result hvy = measure(rounds, ae_sources, heavy, ae_on, ae_off);

    // White balance: chain 0's callback with auto white balance on, against
    // the same interrupt with no callback.
    chain_ctx& c = g_chain[0];
    c.index = 0;
    c.isp = isp0;
    chain_settings& s = g_chain_settings[0];
    s.wb_gain_red = s.wb_gain_green = s.wb_gain_blue = 256;
    s.ccm_inverse[0] = s.ccm_inverse[4] = s.ccm_inverse[8] = 4096;
    s.awb_speed = 0;
    isp_model_results wb;
    scene_spec tungsten;
    scene_by_name("tungsten", &tungsten);
    scene_render(tungsten, e, &wb);
    const auto wb_on = [&c] {
        isp0->skip_count = 0;
        c.awb_enable = 1;
        isp_register_irq_handler(isp0, ISP_EVENT_WB_DONE, chain_awb_done_cb, &c);
    };
    const auto wb_off = [] {
        isp0->skip_count = 0;
        isp_register_irq_handler(isp0, ISP_EVENT_WB_DONE, nullptr, nullptr);
    };
    ae_off();
    const result awb = measure(rounds, SOURCE_WB, wb, wb_on, wb_off);

    report("histogram interrupt, typical scene", typ);
    report("histogram interrupt, clipped, 46 bins", hvy);
    report("white-balance callback", awb);
    const uint64_t allocations = typ.allocations + hvy.allocations + awb.allocations;
    if (allocations != 0) {
        fprintf(stderr, "aexp_bench: %llu heap allocations in the interrupt path\n",
                static_cast<unsigned long long>(allocations));
        return 1;
    }
    if (c.awb_gain_red == 256 && c.awb_gain_blue == 256) {
        fprintf(stderr, "aexp_bench: the white-balance callback did not run\n");
        return 1;
    }
    return 0;
}
