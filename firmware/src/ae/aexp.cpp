// Auto exposure of the live chain: scene evaluation over the 5 x 5 zone
// means, a control loop over the histogram that predicts the exposure
// meeting the target, a split of that exposure into time, gain and iris by
// a weighted cost search, and the apply stage. Everything runs in chain
// 0's ISP interrupt on g_aexp; nothing allocates or waits.
#include "ae/ae.h"

#include <cstring>

#include "base/core_arith.h"
#include "base/errors.h"
#include "board/board_standins.h"
#include "board/sys_access.h"
#include "chain/chain.h"
#include "chain/chain_blocks.h"
#include "isp/isp.h"
#include "isp/isp_meas.h"
#include "sensor/isi_access.h"
#include "settings/settings.h"
#include "video/video_modes.h"

namespace {

// Symmetric taps in thousandths. They add up to 998, so a steady exposure comes out about 0.2 %
// low, and a change is delayed by about 15 evaluations.
constexpr int16_t LOW_PASS_COEF[AE_LOWPASS_TAPS] = {10, 13, 16, 20, 23, 27, 30, 33, 37, 39, 42, 44, 46, 47, 48, 48,
                                                    48, 47, 46, 44, 42, 39, 37, 33, 30, 27, 23, 20, 16, 13, 10};
constexpr uint32_t COST_TIMES = 4;
constexpr uint32_t COST_APERTURES = 11;
// A new split must undercut the remembered one by more than this before it replaces it; it counts
// only while the iris is not controlled.
constexpr uint32_t COST_HYSTERESIS = 50;
constexpr uint32_t DEFAULT_FRAME_MAX_EXPOSURE = 10000;
constexpr uint16_t DEFAULT_FRAME_RATE = 60;
constexpr uint32_t E0_DEFAULT = 20000;
// Largest change of the averaged exposure per evaluation while the iris is controlled. The average
// is held x1000, so this is 3000 in units of loop_exposure.
constexpr int64_t IRIS_EXPOSURE_STEP = 3000000;

// What the stages remember between interrupts, apart from the context. The indexes must stay
// inside their arrays, because the code writes through them without a further test.
struct aexp_state {
    uint64_t exposure_buffer[AE_EXPOSURE_BUFFER];
    uint32_t exposure_buffer_idx;
    uint64_t low_pass_delays[AE_LOWPASS_TAPS];
    // The average after step limit and clamping; the next evaluation may move only
    // IRIS_EXPOSURE_STEP away from it.
    uint64_t last_exposure;
    // Row (time) and column (aperture) of the split in use, kept so that the choice does not flip
    // between candidates of nearly equal cost.
    uint32_t i_last;
    uint32_t j_last;
    uint32_t aperture_buffer[4];
    uint32_t aperture_buffer_idx;
    uint32_t gain_buffer[4];
    uint32_t gain_buffer_idx;
    uint32_t t_int_previous;
    // Last position the lens accepted, or -1 after a reset, which no position equals, so the next
    // one is sent.
    int32_t last_iris_position;
    uint32_t aexp_interval;
    bool fine_iris_set;
    bool split_made;        // calc_ecm has run: there is a split to apply again
    uint32_t loop_passes;       // of the last control loop
    uint32_t cost_candidates;   // of the last split
};

aexp_state s;

uint32_t sat_u32(uint64_t v)
{
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

// t x a x g / 10^6 for factors below 2^32 without passing 64 bits.
uint64_t product_e(uint64_t t, uint64_t a, uint64_t g)
{
    // Two factors below 2^32 fit 64 bits; only the third can overflow, which the division tests
    // beforehand. Example: 10000 us, aperture 1000 and gain 1000 give 10^10 / 10^6 = 10000.
    const uint64_t ta = t * a;
    if (g == 0 || ta <= UINT64_MAX / g)
        return ta * g / 1000000;
    // Dividing before the multiplication loses less than 1000 of ta, which is small against a
    // product this large. What still does not fit saturates.
    const uint64_t coarse = ta / 1000;
    return coarse <= UINT64_MAX / g ? coarse * g / 1000 : UINT64_MAX;
}

// A zero divisor gives 0 instead of a fault, so callers need no test of their own but must accept
// 0 as a result.
uint64_t div64(uint64_t a, uint64_t b)
{
    return b == 0 ? 0 : a / b;
}

uint32_t absdiff(uint32_t a, uint32_t b)
{
    return a > b ? a - b : b - a;
}

// The index comes from the lens state and is held to 8, the last of the nine fstop entries.
uint32_t iris_first()
{
    const uint32_t f = g_lens_driver_state.iris_table_first;
    return f < 9 ? f : 8;
}

uint32_t iris_last()
{
    const uint32_t l = g_lens_driver_state.iris_table_last;
    return l < 9 ? l : 8;
}

// The motor-drive controller answers the lens requests unless a B4 lens is up.
bool motor_drive_lens()
{
    return sys_access_get_lens_driver_initialized(SYS_DEV_B4_LENS) <= 0 && sys_access_available(SYS_DEV_LENS_DRIVER);
}

// Positions the iris moves in one frame towards target, and the aperture it
// will have reached: the motor-drive lens is slow against a frame.
uint32_t predicted_aperture(aexp_ctx* ctx, uint32_t present, uint32_t target_aperture)
{
    lens_driver_state& lens = g_lens_driver_state;
    const uint32_t target = aperture_to_position(ctx->fstop, target_aperture);
    const uint32_t d = absdiff(target, present);
    uint16_t speed;
    uint32_t index;
    // Speed and table index go together in steps of 100 positions: a distance of 350 gives speed
    // 60 and index 2, anything below 100 gives speed 20 and index 0.
    if (d > 500) {
        speed = 100;
        index = 4;
    } else if (d >= 100) {
        speed = static_cast<uint16_t>(20 * (d / 100));
        index = d / 100 - 1;
    } else {
        speed = 20;
        index = 0;
    }
    // The settings are sent only when something changes, since this runs on each apply and the
    // distance often stays in the same band.
    if (lens.fine_iris != 1 || lens.iris.speed != speed) {
        lens.fine_iris = 1;
        lens.iris.speed = speed;
        sys_access_set_lens_driver_settings(&lens);
    }
    // The travel in one frame is ticks x speed / divisor: 20 ticks at a table speed of 1000 give 4
    // positions, or 8 within the last 10 positions, where the divisor is halved.
    const uint32_t ticks_per_frame = div_or_zero(sys_access_ticks_per_second(), uint32_t{ctx->frame_rate});
    const float divisor = d <= 10 ? 2500.0f : 5000.0f;
    const uint32_t p = trunc_sat_u32(static_cast<float>(ticks_per_frame) * ctx->iris_speed[index] / divisor);
    // Signed, so a step below zero can be seen and clamped. The step stops at the target position
    // instead of passing it.
    int64_t predicted = present;
    if (target > present)
        predicted = present + p > target ? target : int64_t{present} + p;
    else
        predicted = present < target + p ? target : int64_t{present} - p;
    if (predicted > 1000)
        predicted = 1000;
    if (predicted < 0)
        predicted = 0;
    // Both apertures come from the same table mapping, so comparing the target with the present
    // one tells which way the light is changing.
    const uint32_t a = position_to_aperture(ctx->fstop, static_cast<uint32_t>(predicted));
    const uint32_t reached = position_to_aperture(ctx->fstop, present);
    // Not beyond the target, whichever way the iris moves.
    if (target_aperture >= reached)
        return a > target_aperture ? target_aperture : a;
    return a < target_aperture ? target_aperture : a;
}

}  // namespace

void aexp_reset_state()
{
    memset(&s, 0, sizeof s);
    s.last_iris_position = -1;
}

uint32_t aexp_exposure_buffer_index()
{
    return s.exposure_buffer_idx;
}

uint32_t aexp_last_loop_passes()
{
    return s.loop_passes;
}

uint32_t aexp_last_cost_candidates()
{
    return s.cost_candidates;
}

bool aexp_iris_active()
{
    return sys_access_get_lens_driver_iris_active();
}

// An iris weight of 0 means the aperture stays at the user's setting even though an iris is
// fitted.
bool aexp_iris_controlled(const aexp_ctx* ctx)
{
    return ctx->iris_weight != 0 && aexp_iris_active();
}

// ---- measurements and their callbacks ----

int chain_hist_measurement(aexp_ctx* ctx, uint32_t mode, uint32_t width, uint32_t height)
{
    // Mode 0 switches the measurement off through the same path, so the block is configured first
    // and its interrupt is disabled last.
    if (ctx == nullptr || mode > 5)
        return -FW_EINVAL;
    memset(ctx->histogram, 0, sizeof ctx->histogram);
    // Equal weights let each part of the picture count the same in the histogram.
    uint16_t weights[ISP_HIST_WEIGHT_COUNT];
    for (uint16_t& w : weights)
        w = 1;
    // The window leaves a border of 2 pixels on each side: 1920 x 1080 is measured as 1916 x 1076.
    int rc = isp_hist_measurement(ctx->isp, static_cast<uint8_t>(mode), 2, 2, static_cast<uint16_t>(width - 4),
                                  static_cast<uint16_t>(height - 4), weights);
    if (rc != 0)
        return rc;
    // The interrupt is enabled only once the block has taken its configuration; a failure above
    // leaves it as it was.
    return mode != 0 ? isp_enable_irq(ctx->isp, ISP_EVENT_HIST_DONE) : isp_disable_irq(ctx->isp, ISP_EVENT_HIST_DONE);
}

int chain_exposure_measurement(aexp_ctx* ctx, uint32_t mode, uint32_t width, uint32_t height)
{
    if (ctx == nullptr || mode > 2)
        return -FW_EINVAL;
    memset(ctx->zone_means, 0, sizeof ctx->zone_means);
    int rc = isp_exp_measurement(ctx->isp, static_cast<uint8_t>(mode), 2, 2, static_cast<uint16_t>(width - 4),
                                 static_cast<uint16_t>(height - 4));
    if (rc != 0)
        return rc;
    return mode != 0 ? isp_enable_irq(ctx->isp, ISP_EVENT_EXPOSURE_DONE)
                     : isp_disable_irq(ctx->isp, ISP_EVENT_EXPOSURE_DONE);
}

// Only stores the zone means; chain_histogram_done_cb evaluates them later. The size argument is
// ignored, so the record must hold at least 26 words.
int chain_exposure_done_cb(void* user, const void* record, uint32_t)
{
    aexp_ctx* ctx = static_cast<aexp_ctx*>(user);
    if (ctx != nullptr && record != nullptr)
        memcpy(ctx->zone_means, record, sizeof ctx->zone_means);
    return 0;
}

// The histogram interrupt paces everything: with an interval of 3, two calls apply the existing
// split again and the third evaluates the scene.
int chain_histogram_done_cb(void* user, const void* record, uint32_t)
{
    aexp_ctx* ctx = static_cast<aexp_ctx*>(user);
    if (ctx == nullptr || record == nullptr)
        return 0;
    memcpy(ctx->histogram, record, sizeof ctx->histogram);
    if (ctx->mode == 0) {
        // The first interrupt after switching on evaluates.
        s.aexp_interval = ctx->interval;
        return 0;
    }
    if (++s.aexp_interval < ctx->interval) {
        // Before the first split there is nothing to apply again: an empty
        // one would send the shortest time and black out the first frames.
        if (s.split_made)
            do_ecm(ctx);
        return 0;
    }
    // Calibration is tried once per interval. While it returns nonzero the mode stays 2 and no
    // evaluation runs; once it returns 0, this same call goes on to evaluate.
    s.aexp_interval = 0;
    if (ctx->mode == 2 && chain_iris_calibration(ctx) == 0)
        ctx->mode = 1;
    if (ctx->mode != 1)
        return 0;
    // The order matters: the scene stage sets mean and target, chain_clm turns them into
    // loop_exposure and the exposure limits, and calc_ecm splits that and applies it.
    if (ctx->custom_weights)
        chain_sem_custom(ctx);
    else
        chain_sem(ctx);
    // The result is not tested: after -1 the split still runs, with the last loop_exposure that
    // was stored.
    chain_clm(ctx);
    calc_ecm(ctx);
    return 0;
}

// ---- scene evaluation ----

namespace {

// Averages the first 25 of the 26 stored words; adding 12 rounds to the nearest whole value.
uint32_t zone_mean(const aexp_ctx* ctx)
{
    uint32_t sum = 0;
    for (uint32_t z = 0; z < 25; ++z)
        sum += ctx->zone_means[z];
    return (sum + 12) / 25;
}

uint32_t setpoint_used(const aexp_ctx* ctx)
{
    return g_system_settings.log_mode == 1 ? ctx->setpoint / 2 : ctx->setpoint;
}

}  // namespace

// Raises the target for backlit scenes. The zones are indexed row by row, so 0 to 4 are the top
// row and 12 is the centre.
int chain_sem(aexp_ctx* ctx)
{
    const uint32_t* z = ctx->zone_means;
    ctx->top_avg = (z[0] + z[1] + z[2] + z[3] + z[4]) / 5;
    ctx->bottom_avg = (z[20] + z[21] + z[22] + z[23] + z[24]) / 5;
    ctx->left_avg = (z[5] + z[6] + z[10] + z[15]) / 4;
    ctx->right_avg = (z[8] + z[9] + z[14] + z[19]) / 4;
    ctx->centre_avg = (z[7] + z[11] + z[12] + z[13] + z[16] + z[17] + z[18]) / 7;
    ctx->mean = zone_mean(ctx);
    // The two averages are weighted by their zone counts, 5 and 7. A sum below 12 would make
    // lower_avg 0, which the loop below tests before dividing.
    const uint32_t lower_sum = 5 * ctx->bottom_avg + 7 * ctx->centre_avg;
    ctx->lower_avg = lower_sum / 12;

    const int64_t side = ctx->right_avg > ctx->left_avg ? ctx->right_avg : ctx->left_avg;
    // Positive when the top and the brighter side outshine the bottom and centre. The magnitude is
    // used, so the opposite case counts as contrast too.
    const int64_t g = int64_t{ctx->top_avg} + side - (int64_t{ctx->bottom_avg} + ctx->centre_avg);
    ctx->contrast = static_cast<uint32_t>(g < 0 ? -g : g);
    // A ramp from 0 at a contrast of 160 to 1000 at 1600; 880 gives 720000 / 32 / 45 = 500.
    uint32_t h;
    if (ctx->contrast < 160)
        h = 0;
    else if (ctx->contrast > 1600)
        h = 1000;
    else
        h = ((1000 * ctx->contrast - 160000) / 32) / 45;
    ctx->backlight_weight = h;

    const uint32_t sp = setpoint_used(ctx);
    uint64_t p = 0;
    // Predicts each zone with the lower part of the picture brought to the setpoint, cut at 4095
    // where it would clip.
    for (uint32_t k = 0; k < 25; ++k) {
        uint64_t v = 4095;
        if (lower_sum >= 12) {
            v = uint64_t{z[k]} * sp / ctx->lower_avg;
            if (v > 4095)
                v = 4095;
        }
        p += v;
    }
    // Blends setpoint and predicted mean by the backlight weight. With h = 500, a setpoint of 1000
    // and a predicted mean of 2000 the target is 1500; adding 500 rounds.
    ctx->target = sat_u32((uint64_t{1000 - h} * sp + uint64_t{h} * p / 25 + 500) / 1000);
    return 0;
}

int chain_sem_custom(aexp_ctx* ctx)
{
    ctx->mean = zone_mean(ctx);
    uint64_t weighted = 0;
    uint64_t weights = 0;
    for (uint32_t k = 0; k < 25; ++k) {
        weighted += uint64_t{ctx->zone_means[k]} * ctx->zone_weight[k];
        weights += ctx->zone_weight[k];
    }
    // The loop controls the plain mean, so the target is scaled by plain over weighted mean: 800
    // against 1000 turns a setpoint of 1000 into 800. If all weights are 0 the target becomes 0,
    // and chain_clm then keeps the applied exposure.
    const uint64_t d = div64(weighted, weights);
    const uint64_t m = uint64_t{ctx->mean} * 1000;
    const uint64_t r = m < d ? 1000 : div64(m, d);
    ctx->target = sat_u32(uint64_t{setpoint_used(ctx)} * r / 1000);
    return 0;
}

// ---- control loop ----

int chain_clm_calc_max_exposure(aexp_ctx* ctx)
{
    // Recomputed on each evaluation, so a changed frame rate, video mode or weight takes effect at
    // the next one.
    uint16_t rate = 0;
    ctx->frame_max_exposure = get_framerate_from_fps(g_critical_settings.fps_index, &rate) == 0 && rate != 0
                                  ? 1000000u / rate
                                  : DEFAULT_FRAME_MAX_EXPOSURE;
    uint16_t vrate = 0;
    ctx->frame_rate = get_framerate_from_vmode(g_critical_settings.video_mode, &vrate) == 0 && vrate != 0
                          ? vrate
                          : DEFAULT_FRAME_RATE;

    const system_settings& sys = g_system_settings;
    uint64_t t_lim;
    // Takes the largest multiple of max_time, up to 4, that fits the frame: 5000 us in a frame of
    // 16666 us gives 15000. If not even one fits, the whole frame time is the limit.
    if (ctx->time_weight != 0) {
        t_lim = ctx->frame_max_exposure;
        for (uint32_t m = 4; m >= 1; --m) {
            if (uint64_t{ctx->max_time} * m <= ctx->frame_max_exposure) {
                t_lim = uint64_t{ctx->max_time} * m;
                break;
            }
        }
    } else {
        t_lim = sys.exposure;
    }
    // 1000 is the neutral factor without an iris. A quantity whose weight is 0 is fixed by the
    // user, so its setting enters the limit instead of its maximum.
    uint64_t a_lim = 1000;
    if (aexp_iris_active())
        a_lim = ctx->iris_weight != 0 ? ctx->fstop[iris_last()] : sys.aperture;
    const uint64_t g_lim = ctx->gain_weight != 0 ? ctx->gain_limit : sys.gain;
    uint32_t max_product = sat_u32(product_e(t_lim, a_lim, g_lim));
    ctx->mid_exposure_product = sat_u32(product_e(t_lim, a_lim, AE_GAIN_MID));
    // Keeps a tenth in reserve while the iris is controlled; mid_exposure_product is not reduced.
    if (aexp_iris_controlled(ctx))
        max_product -= max_product / 10;
    ctx->max_exposure_product = max_product;
    return 0;
}

// Returns -1 only when a predicted level reaches zero. The limits are computed before the early
// exits because calc_ecm needs them in any case.
int chain_clm(aexp_ctx* ctx)
{
    s.loop_passes = 0;
    chain_clm_calc_max_exposure(ctx);
    const uint32_t target = ctx->target;
    // In thousandths of the target: a mean of 1050 against 1000 gives 50. Within the tolerance the
    // exposure in use is kept.
    ctx->deviation = sat_u32(div64(uint64_t{absdiff(ctx->mean, target)} * 1000, target));
    if (ctx->deviation <= ctx->tolerance) {
        ctx->loop_exposure = ctx->applied_exposure;
        return 0;
    }

    const uint32_t* hist = ctx->histogram;
    for (uint32_t k = 0; k < 15; ++k)
        ctx->levels[k] = hist[k];
    // The bins fall from about hist[14] and hold about hist[15] in total: 100 and 400 give n = 9
    // and eight bins from 88 down to 11. The condition makes n at least 3, so n - 1 never divides
    // by zero, and the cap of 32 keeps the index within levels.
    if (hist[14] != 0 && hist[14] < hist[15]) {
        // The top bin holds everything clipped: spread it over falling bins.
        uint32_t n = 2 * hist[15] / hist[14] + 1;
        if (n > 32)
            n = 32;
        const uint32_t per = 2 * hist[15] / n;
        for (uint32_t k = 0; k + 1 < n; ++k)
            ctx->levels[15 + k] = per - (k * per) / (n - 1);
        ctx->bin_count = n + 14;
    } else {
        ctx->levels[15] = hist[15];
        ctx->bin_count = 16;
    }
    uint64_t bin_sum = 0;
    for (uint32_t k = 0; k < ctx->bin_count; ++k)
        bin_sum += ctx->levels[k];
    uint64_t half = bin_sum / 2;
    // An empty histogram would divide by zero below; with a sum of 1 and no rounding term the
    // level simply comes out 0.
    if (bin_sum == 0) {
        bin_sum = 1;
        half = 0;
    }
    ctx->bin_sum = sat_u32(bin_sum);

    // The mean level from bin centres in tenths of a bin, each bin spanning 256 counts. With all
    // pixels in bin 3, 35 x 256 = 8960, and a tenth of that is 896. Bins past 15 count as bin 15,
    // since the sensor range ends there.
    uint64_t acc = 0;
    for (uint32_t k = 0; k < ctx->bin_count; ++k) {
        const uint64_t level = 5 + 10 * k > 155 ? 155 : 5 + 10 * k;
        acc += (level * ctx->levels[k] * 256 + half) / bin_sum;
    }
    // At least 1, because the ratio below divides by it.
    const uint32_t o = acc <= 4 ? 1 : sat_u32((acc + 5) / 10);
    ctx->hist_level = o;

    const uint64_t e0 = ctx->applied_exposure != 0 ? ctx->applied_exposure : E0_DEFAULT;
    ctx->loop_exposure = static_cast<uint32_t>(e0);
    // Ratio of zone mean to histogram level in thousandths. It ties the histogram's prediction to
    // the mean that the target is compared with.
    const uint64_t x = ctx->mean != 0 ? uint64_t{ctx->mean} * 1000 / o : 1000 / o;
    const uint64_t t1 = target != 0 ? target : 1;
    if (uint64_t{absdiff(target, o)} * 1000 / t1 <= 2)
        return 0;

    uint64_t e = e0;
    // Clipped bins do not scale with exposure, so one proportional step is not enough and the loop
    // repeats. The pass limit bounds the time spent in the interrupt.
    for (uint32_t pass = 0; pass < AE_LOOP_PASSES; ++pass) {
        s.loop_passes = pass + 1;
        // Bin centres in thousandths of a bin at exposure e: with x = 1000 and e = e0, y is 5000
        // and bin 3 gets 7 x 5000 / 10 = 3500. The cap of 15500 stands for clipping.
        const uint64_t y = x * e / e0 * 5;
        for (uint32_t k = 0; k < ctx->bin_count; ++k) {
            uint64_t v = (2 * k + 1) * y;
            if (v > 155000)
                v = 155000;
            ctx->predicted[k] = static_cast<uint32_t>(v / 10);
            if (ctx->predicted[k] == 0)
                return -1;
        }
        uint64_t b = 0;
        // The brightness expected at e, in the same units as target.
        for (uint32_t k = 0; k < ctx->bin_count; ++k)
            b += uint64_t{ctx->levels[k]} * ctx->predicted[k] * 256 / (bin_sum * 1000);
        if (b == 0)
            b = 1;
        // Scales by what is missing: a prediction of half the target doubles e. The result is
        // stored on each pass, so loop_exposure is valid however the loop ends.
        e = e * target / b;
        ctx->loop_exposure = sat_u32(e);
        if (e < ctx->min_exposure) {
            ctx->loop_exposure = ctx->min_exposure;
            break;
        }
        if (e > ctx->max_exposure_product) {
            ctx->loop_exposure = ctx->max_exposure_product;
            break;
        }
        // b belongs to the exposure before the last scaling; less than 3 thousandths off the
        // target ends the loop.
        const uint64_t bd = b > target ? b - target : target - b;
        if (bd * 1000 / t1 <= 2)
            break;
    }
    return 0;
}

// ---- split ----

int calc_ecm(aexp_ctx* ctx)
{
    const system_settings& sys = g_system_settings;
    const bool iris = aexp_iris_active();
    const bool controlled = iris && ctx->iris_weight != 0;
    // Range of the aperture search. The upper end is kept above the lower one; with a fixed iris
    // the setting itself is the lower end.
    uint64_t a0 = 1000;
    uint64_t a1 = 1001;
    if (controlled) {
        a0 = ctx->fstop[iris_first()];
        a1 = ctx->fstop[iris_last()];
        if (a1 <= a0)
            a1 = a0 + 1;
    } else if (iris) {
        a0 = sys.aperture;
        a1 = a0 + 1;
    }

    int64_t ev = ctx->loop_exposure;
    // Only a controlled iris gets this filter. The delays are shifted from the end so that no
    // value is overwritten before it has moved on.
    if (controlled) {
        for (uint32_t i = AE_LOWPASS_TAPS - 1; i > 0; --i)
            s.low_pass_delays[i] = s.low_pass_delays[i - 1];
        s.low_pass_delays[0] = ctx->loop_exposure;
        ev = 0;
        for (uint32_t i = 0; i < AE_LOWPASS_TAPS; ++i)
            ev += static_cast<int64_t>(s.low_pass_delays[i]) * LOW_PASS_COEF[i] / 1000;
    }
    // Scaled by 1000, an exposure equals time x aperture at gain x1, which lets the code below
    // compare it directly with such products.
    const uint64_t evk = static_cast<uint64_t>(ev < 0 ? 0 : ev) * 1000;

    // The length comes from the settings file unchecked: never past the
    // buffer, and an index left beyond a shortened length wraps at once.
    const uint32_t len = ctx->lowpass_len < AE_EXPOSURE_BUFFER ? ctx->lowpass_len : AE_EXPOSURE_BUFFER;
    uint32_t idx = s.exposure_buffer_idx + 1;
    if (idx >= len)
        idx = 0;
    s.exposure_buffer_idx = idx;
    s.exposure_buffer[idx] = evk;
    // Entries not yet written count as 0, so the average climbs from zero after a reset. A length
    // of 0 gives an average of 0.
    uint64_t sum = 0;
    for (uint32_t i = 0; i < len; ++i)
        sum += s.exposure_buffer[i];
    uint64_t avg = div64(sum, len);

    if (controlled) {
        // The step limit comes first and the exposure limits after it, so a lowered maximum takes
        // effect at once. The minimum is tested last and wins if the two cross.
        const int64_t last = static_cast<int64_t>(s.last_exposure);
        int64_t v = static_cast<int64_t>(avg);
        if (v > last + IRIS_EXPOSURE_STEP)
            v = last + IRIS_EXPOSURE_STEP;
        if (v < last - IRIS_EXPOSURE_STEP)
            v = last - IRIS_EXPOSURE_STEP;
        const int64_t lo = int64_t{ctx->min_exposure} * 1000;
        const int64_t hi = int64_t{ctx->max_exposure_product} * 1000;
        if (v > hi)
            v = hi;
        if (v < lo)
            v = lo;
        avg = static_cast<uint64_t>(v < 0 ? 0 : v);
        s.last_exposure = avg;
    }

    uint64_t time;
    uint64_t a;
    uint32_t candidates = 0;
    const uint64_t fme = ctx->frame_max_exposure;
    const uint64_t max_time = ctx->max_time;
    // A search is worthwhile only if the exposure needs at least max_time at the first aperture
    // and gain x1. The second test ensures that t[0] fits the frame.
    if (a0 * max_time <= avg && max_time <= fme) {
        const uint64_t mid = uint64_t{ctx->mid_exposure_product} * 1000;
        uint64_t t[COST_TIMES];
        // imax is the last time that fits the frame. With a fixed time only t[0] is set, and imax
        // stays 0 so the others are never read.
        uint32_t imax = 0;
        if (ctx->time_weight != 0) {
            for (uint32_t i = 0; i < COST_TIMES; ++i) {
                t[i] = (i + 1) * max_time;
                if (t[i] <= fme)
                    imax = i;
            }
        } else {
            t[0] = sys.exposure;
        }
        const uint32_t jcount = controlled ? COST_APERTURES : 1;
        const int64_t tmin = AE_SENSOR_MIN_EXPOSURE;
        const int64_t gmin = AE_GAIN_MIN;
        // The gain stays within AE_GAIN_MID as long as the exposure can be reached that way; only
        // above mid is the full gain limit open.
        const int64_t gmax = avg <= mid ? AE_GAIN_MID : ctx->gain_limit;
        const int64_t t_range = static_cast<int64_t>(t[imax]) - tmin;
        const int64_t a_range = static_cast<int64_t>(a1) - static_cast<int64_t>(a0);
        const int64_t g_range = gmax - gmin;
        uint64_t cost[COST_TIMES][COST_APERTURES];
        uint64_t aperture[COST_TIMES][COST_APERTURES];
        // Cells the search skips keep the highest cost, so a remembered split that is no longer a
        // candidate loses to a usable one.
        for (uint32_t i = 0; i < COST_TIMES; ++i)
            for (uint32_t j = 0; j < COST_APERTURES; ++j) {
                cost[i][j] = 0xFFFFFFFFu;
                aperture[i][j] = iris && !controlled ? sys.aperture : a1;
            }
        uint64_t best = UINT64_MAX;
        uint32_t bi = 0;
        uint32_t bj = 0;
        uint64_t best_col = UINT64_MAX;
        uint32_t best_col_i = 0;
        for (uint32_t i = 0; i <= imax; ++i) {
            if (i > 0 && !(ctx->time_weight != 0 && avg <= mid))
                break;
            // Aperture x gain still needed at this time: an average of 20000000 over 5000 us gives
            // 4000000.
            const uint64_t h = div64(avg, t[i]) * 1000;
            for (uint32_t j = 0; j < jcount; ++j) {
                uint64_t aj;
                if (!controlled)
                    aj = iris ? sys.aperture : a1;
                else if (avg > mid)
                    aj = a1;
                else {
                    // Each column aims at a gain from 1300 to 2300 in steps of 100. For h =
                    // 4000000 that is an aperture of 3076 in column 0 and 1739 in column 10,
                    // before the clamp.
                    aj = h / (gmin + 300 + 100 * j);
                    if (aj < a0)
                        aj = a0;
                    if (aj > a1)
                        aj = a1;
                }
                aperture[i][j] = aj;
                ++candidates;
                const int64_t g = static_cast<int64_t>(div64(h, aj));
                uint64_t c;
                // Too little gain ranks just ahead of too much, because do_ecm can shorten the
                // time to make up for it.
                if (g < gmin) {
                    c = 0xFFFFFFFEu;
                } else if (g > gmax) {
                    c = 0xFFFFFFFFu;
                } else {
                    // A range that is empty (upper end not above the lower)
                    // counts nothing, as the core's division by zero.
                    int64_t sum_cost = 0;
                    // Each term is a weight times the position within its range, rounded. Weight
                    // 100 at 10000 us in a range of 5 to 15000 us costs 67.
                    if (t_range > 0)
                        sum_cost += (int64_t{ctx->time_weight} * (static_cast<int64_t>(t[i]) - tmin) + t_range / 2) /
                                    t_range;
                    if (a_range > 0)
                        sum_cost += (int64_t{ctx->iris_weight} * (static_cast<int64_t>(aj) - static_cast<int64_t>(a0)) +
                                     a_range / 2) /
                                    a_range;
                    if (g_range > 0)
                        sum_cost += (int64_t{ctx->gain_weight} * (g - gmin) + g_range / 2) / g_range;
                    c = sum_cost < 0 ? 0 : static_cast<uint64_t>(sum_cost);
                }
                cost[i][j] = c;
                // Strictly lower, so on a tie the earlier candidate wins, which is the shorter
                // time.
                if (c < best) {
                    best = c;
                    bi = i;
                    bj = j;
                }
                // Also finds the best time for the aperture column in use, so the time can change
                // while the column stays.
                if (j == s.j_last && c < best_col) {
                    best_col = c;
                    best_col_i = i;
                }
            }
        }
        const uint64_t hysteresis = controlled ? 0 : COST_HYSTERESIS;
        // The bounds are tested before the remembered cell is read, since imax and jcount can
        // shrink between evaluations. With hysteresis, a best cost of 140 does not replace 180,
        // but 120 does.
        if (s.i_last > imax || s.j_last >= jcount || best + hysteresis < cost[s.i_last][s.j_last]) {
            // Both indexes move only if another column is really cheaper. After this block they
            // lie within the present candidates, as the reads below require.
            if (best < best_col || s.j_last >= jcount) {
                s.i_last = bi;
                s.j_last = bj;
            } else {
                s.i_last = best_col_i;
            }
        }
        time = t[s.i_last];
        a = aperture[s.i_last][s.j_last];
    } else {
        // No search here: the time is the longest plain one, and do_ecm shortens it when the gain
        // would fall below x1.
        a = iris && !controlled ? sys.aperture : a1;
        if (ctx->time_weight != 0)
            time = max_time < fme ? max_time : fme;
        else
            time = sys.exposure;
    }

    s.cost_candidates = candidates;
    ctx->applied_time = sat_u32(time);
    // The new aperture is already in the buffer when the sum is made, so it counts twice beside
    // the three before it: a step from 1000 to 2000 first gives 1400.
    s.aperture_buffer[s.aperture_buffer_idx] = sat_u32(a);
    s.aperture_buffer_idx = (s.aperture_buffer_idx + 1) % 4;
    uint64_t asum = a;
    for (uint32_t k = 0; k < 4; ++k)
        asum += s.aperture_buffer[k];
    ctx->aperture = sat_u32(asum / 5);
    ctx->exposure_target = sat_u32(avg / 1000);
    // From now on chain_histogram_done_cb may apply this split again on the frames between
    // evaluations.
    s.split_made = true;
    return do_ecm(ctx);
}

// ---- apply ----

int do_ecm(aexp_ctx* ctx)
{
    // Works out what the sensor gets from the stored split and the iris as it stands now. Called
    // again between evaluations, it lets gain and time make up for an iris still on its way.
    system_settings& sys = g_system_settings;
    const bool iris = aexp_iris_active();
    const bool controlled = iris && ctx->iris_weight != 0;
    // Scaled so that dividing by time and aperture leaves the gain: a target of 20000 at 10000 us
    // and aperture 1000 gives 2000, which is x2.
    const uint64_t p = uint64_t{ctx->exposure_target} * 1000000;
    uint64_t t = ctx->applied_time;
    uint64_t a = 1000;
    uint32_t target_aperture = ctx->aperture;
    lens_driver_state& lens = g_lens_driver_state;
    if (controlled) {
        const uint32_t lo = ctx->fstop[iris_first()];
        const uint32_t hi = ctx->fstop[iris_last()];
        if (target_aperture > hi)
            target_aperture = hi;
        if (target_aperture < lo)
            target_aperture = lo;
        // If the lens does not answer, the last stored position stands in, so the exposure is
        // still computed.
        uint16_t position = 0;
        if (sys_access_get_lens_driver_position(&position, lens.iris_motor) == 0)
            lens_set_stored_position(LENS_STORED_IRIS, position);
        else
            position = lens_stored_position(LENS_STORED_IRIS);
        // A motor-drive iris is still moving during the frame, so the aperture it will have
        // reached is used in place of the present one.
        if (motor_drive_lens())
            a = predicted_aperture(ctx, position, target_aperture);
        else
            a = position_to_aperture(ctx->fstop, position);
    } else if (iris) {
        a = sys.aperture;
    }

    uint64_t g;
    // With a fixed gain the time is the only free quantity; otherwise the gain takes up whatever
    // time and aperture leave over.
    if (ctx->gain_weight == 0) {
        g = sys.gain;
        t = div64(div64(p, g), a);
    } else {
        g = t != 0 && a != 0 ? p / t / a : 1000;
        if (ctx->time_weight != 0) {
            // A gain below x1 is not available, so time is given up in steps of max_time: 15000 us
            // at gain 800 becomes 10000 us at 1200. Below two steps the time is computed for gain
            // x1 exactly. A max_time of 0 would never end the loop, hence the test.
            while (g < AE_GAIN_MIN && ctx->max_time != 0) {
                if (t < 2 * uint64_t{ctx->max_time}) {
                    t = div64(div64(p, AE_GAIN_MIN), a);
                    g = AE_GAIN_MIN;
                } else {
                    t -= ctx->max_time;
                    g = div64(div64(p, t), a);
                }
            }
        }
    }
    // The lower bounds come last and win over the upper ones. What a limit cuts off is not made up
    // elsewhere; applied_exposure below records the shortfall.
    if (g > ctx->gain_limit)
        g = ctx->gain_limit;
    if (g < AE_GAIN_MIN)
        g = AE_GAIN_MIN;
    if (t > ctx->frame_max_exposure)
        t = ctx->frame_max_exposure;
    if (t < AE_SENSOR_MIN_EXPOSURE)
        t = AE_SENSOR_MIN_EXPOSURE;

    if (controlled) {
        // Gain is smoothed only while the time stays the same, the new value counting twice in
        // five. After a change of time the old gains no longer fit, so the buffer is refilled with
        // the new one.
        if (t == s.t_int_previous) {
            s.gain_buffer[s.gain_buffer_idx] = static_cast<uint32_t>(g);
            s.gain_buffer_idx = (s.gain_buffer_idx + 1) % 4;
            uint64_t gs = g;
            for (uint32_t k = 0; k < 4; ++k)
                gs += s.gain_buffer[k];
            g = gs / 5;
        } else {
            for (uint32_t k = 0; k < 4; ++k)
                s.gain_buffer[k] = static_cast<uint32_t>(g);
        }
        s.t_int_previous = static_cast<uint32_t>(t);
    }

    ctx->applied_gain = static_cast<uint32_t>(g);
    ctx->applied_time = static_cast<uint32_t>(t);
    // The sensor comes first: if it refuses, the iris is not moved and applied_exposure keeps its
    // former value.
    const int rc = isi_access_set_gain_exposure(AE_SENSOR, ctx->applied_gain, ctx->applied_time);
    if (rc != 0)
        return rc;

    if (controlled && motor_drive_lens()) {
        if (!s.fine_iris_set) {
            lens.fine_iris = 1;
            s.fine_iris_set = true;
        }
        const uint32_t position = aperture_to_position(ctx->fstop, target_aperture);
        // Sends only changed positions. The position is remembered only on success, so a refused
        // move is tried again on the next call.
        if (static_cast<int32_t>(position) != s.last_iris_position) {
            if (sys_access_set_lens_driver_position(static_cast<uint16_t>(position), lens.iris_motor) == 0) {
                s.last_iris_position = static_cast<int32_t>(position);
                system_set_aperture(target_aperture);
            }
        }
    }
    // The exposure really in effect after all limits, with the aperture as reached and not as
    // requested. chain_clm starts its next prediction from it.
    ctx->applied_exposure = sat_u32(product_e(t, a, g));
    return 0;
}
