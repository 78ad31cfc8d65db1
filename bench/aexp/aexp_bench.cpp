// What auto exposure and auto white balance add to the ISP interrupt of the
// live chain: the whole interrupt (status, result records, callbacks) with
// the evaluation running, against the same interrupt delivering the same
// results with auto exposure off and no white-balance callback, measured
// in the same run. Cases: a typical scene (16 bins, one loop pass or two),
// the worst case (a clipped top bin spread over 46 bins, a target the
// histogram can never reach so the control loop runs all 101 passes, and
// the iris under auto exposure so the split weighs 4 times x 11 apertures),
// and the white-balance callback. The absolute time per interrupt is
// printed against a 2 ms frame. The smoke run fails on any heap allocation
// (operator new or malloc) inside the interrupt, and when the worst case
// does not reach the loop's and the search's limits.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ae/ae.h"
#include "ae/awb.h"
#include "board/board.h"
#include "board/board_records.h"
#include "board/board_standins.h"
#include "board/sys_access.h"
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

constexpr uint32_t WORST_SETPOINT = 1490;
constexpr uint32_t WORST_START_EXPOSURE = 1000000;

// An iris lens in the motor-drive lens slot that answers at once: its
// position, moves, settings, and the iris motor as initialised.
constexpr uint8_t IRIS_MOTOR = 3;
uint16_t lens_position = 500;

int lens_read(device*, void* buffer, uint32_t length, uint32_t motor)
{
    if (length != 2 || motor != IRIS_MOTOR)
        return -22;
    memcpy(buffer, &lens_position, 2);
    return 0;
}

int lens_write(device*, const void* buffer, uint32_t length, uint32_t motor)
{
    if (length != 2 || motor != IRIS_MOTOR)
        return -22;
    memcpy(&lens_position, buffer, 2);
    return 0;
}

int lens_ioctl(device* d, uint32_t code, void* arg, uint32_t length)
{
    if (code == DEV_IOCTL_OPEN)
        d->flags |= DEV_FLAG_OPEN;
    if ((code == LENS_IOCTL_INITIALIZED || code == LENS_IOCTL_MOTOR_MOVING) && length == 4 && arg != nullptr)
        *static_cast<uint32_t*>(arg) = code == LENS_IOCTL_INITIALIZED ? 1u << (IRIS_MOTOR - 1) : 0;
    return 0;
}

device lens_dev = {0, DEV_FLAG_NO_LOCK, lens_read, lens_write, lens_ioctl, nullptr, nullptr, nullptr};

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
    a->custom_weights = 0;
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

template <typename SetSubject, typename SetBaseline, typename Observe>
result measure(uint32_t rounds, uint32_t sources, const isp_model_results& r, SetSubject subject,
               SetBaseline baseline, Observe observe)
{
    std::vector<double> s, b;
    uint64_t allocations = 0;
    // The zone means of a delivery serve the next evaluation: one delivery
    // first so every measured one sees these results.
    baseline();
    interrupt(sources, r);
    for (uint32_t k = 0; k < rounds; ++k) {
        subject();
        const uint64_t before = bench_allocations();
        auto t0 = clock_type::now();
        interrupt(sources, r);
        auto t1 = clock_type::now();
        allocations += bench_allocations() - before;
        observe();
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
    const uint32_t ae_sources = SOURCE_EXPOSURE | SOURCE_HIST;
    const auto ae_on = [] { ae_settings(&g_aexp, 1); };
    const auto ae_off = [] { ae_settings(&g_aexp, 0); };
    const auto nothing = [] {};
    const result typ = measure(rounds, ae_sources, typical, ae_on, ae_off, nothing);

    // Worst case. Most of the picture clipped: the top bin spread over 46
    // bins. A dark bottom row weighted 25 times in the custom evaluation
    // puts the target near 4040, above the 3968 a fully clipped prediction
    // can give: every pass raises the exposure a little and none meets the
    // target, so the loop runs out its 101 passes below the largest
    // exposure. The iris under auto exposure with an f/16..f/1.4 table and
    // a 24 fps frame (four multiples of the 10 ms time step) make the split
    // weigh every time against every aperture step.
    isp_model_results worst = typical;
    for (uint32_t z = 0; z < 25; ++z)
        worst.exposure_means[z] = z >= 20 ? 40 : 200;
    memset(worst.hist_bins, 0, sizeof worst.hist_bins);
    worst.hist_bins[13] = 2000;
    worst.hist_bins[14] = 1000;
    worst.hist_bins[15] = 0xFFFFF;
    lens_driver_state& lens = g_lens_driver_state;
    const auto lens_on = [&lens] {
        lens = lens_driver_state{};
        lens.iris_motor = IRIS_MOTOR;
        lens.iris_features = 0x3;
        const uint16_t f[9] = {160, 110, 80, 56, 40, 28, 20, 14, 0};
        const uint16_t p[9] = {90, 80, 70, 60, 50, 40, 30, 20, 0};
        memcpy(lens.iris_fnumbers, f, sizeof f);
        memcpy(lens.iris_positions, p, sizeof p);
        lens.iris_table_last = 7;
        prepare_fstop_table(&g_aexp);
        for (float& v : g_aexp.iris_speed)
            v = 0.005f;
    };
    if (init_cpu_device() != 0 || sys_access_register_device(SYS_DEV_LENS_DRIVER, &lens_dev) != 0) {
        fprintf(stderr, "aexp_bench: no lens\n");
        return 1;
    }
    lens_on();
    const auto worst_on = [] {
        aexp_reset_state();
        ae_settings(&g_aexp, 1);
        g_aexp.custom_weights = 1;
        for (uint32_t z = 0; z < 25; ++z)
            g_aexp.zone_weight[z] = z >= 20 ? 25 : 1;
        g_aexp.setpoint = WORST_SETPOINT;
        g_aexp.iris_weight = 1000;
        g_aexp.applied_exposure = WORST_START_EXPOSURE;
        lens_position = 500;
    };
    uint32_t fewest_passes = ~0u;
    uint32_t fewest_candidates = ~0u;
    const auto worst_seen = [&fewest_passes, &fewest_candidates] {
        fewest_passes = std::min(fewest_passes, aexp_last_loop_passes());
        fewest_candidates = std::min(fewest_candidates, aexp_last_cost_candidates());
        if (getenv("AEXP_BENCH_TRACE") != nullptr)
            printf("target %u O %u bins %u loop %u max %u mid %u passes %u candidates %u\n", g_aexp.target,
                   g_aexp.hist_level, g_aexp.bin_count, g_aexp.loop_exposure, g_aexp.max_exposure_product,
                   g_aexp.mid_exposure_product, aexp_last_loop_passes(), aexp_last_cost_candidates());
    };
    const result wst = measure(rounds, ae_sources, worst, worst_on, ae_off, worst_seen);
    lens.iris_motor = 0;
    sys_access_unregister_device(SYS_DEV_LENS_DRIVER);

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
    const result awb = measure(rounds, SOURCE_WB, wb, wb_on, wb_off, nothing);

    report("histogram interrupt, typical scene", typ);
    report("histogram interrupt, worst case", wst);
    printf("%-44s %u loop passes, %u cost candidates\n", "worst case, fewest per interrupt", fewest_passes,
           fewest_candidates);
    report("white-balance callback", awb);
    const uint64_t allocations = typ.allocations + wst.allocations + awb.allocations;
    if (allocations != 0) {
        fprintf(stderr, "aexp_bench: %llu heap allocations in the interrupt path\n",
                static_cast<unsigned long long>(allocations));
        return 1;
    }
    if (fewest_passes < AE_LOOP_PASSES || fewest_candidates < 44) {
        fprintf(stderr, "aexp_bench: the worst case stopped short of %u loop passes and 44 cost candidates\n",
                AE_LOOP_PASSES);
        return 1;
    }
    if (c.awb_gain_red == 256 && c.awb_gain_blue == 256) {
        fprintf(stderr, "aexp_bench: the white-balance callback did not run\n");
        return 1;
    }
    return 0;
}
