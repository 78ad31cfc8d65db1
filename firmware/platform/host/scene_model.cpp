/*
 * Turns a scene and an exposure into the histogram, zone means and white-balance means of one
 * frame, and can close the loop by taking the exposure from the register models. Once attached,
 * the frame clock calls source(), which reads the current settings with scene_hardware_exposure,
 * pushes them into a history per chain and renders the scene with those of some frames ago.
 * frame_period sets the pace from the timing that the firmware programmed. All of this shares one
 * loop_state, which scene_model_attach clears, so chain 1's scene and the aperture source must be
 * set after it.
 */
#include "host/scene_model.h"

#include <cmath>
#include <cstring>

#include "host/board_models.h"
#include "host/isp_block_models.h"
#include "video/video_modes.h"

namespace {

// Samples per zone, evenly from 85 % to 115 % of its level, each worth
// SAMPLE_WEIGHT pixels in the histogram.
constexpr uint32_t SAMPLES = 16;
// A frame puts 25 x 16 x 256 = 102400 counts into the histogram.
constexpr uint32_t SAMPLE_WEIGHT = 256;
// Reported for every rendered frame, even a black one.
constexpr uint32_t WHITE_COUNT = 100000;

// Takes 64 bits so that a large product is compared before it is narrowed.
uint32_t clip(uint64_t v)
{
    return v > SCENE_FULL_SCALE ? SCENE_FULL_SCALE : static_cast<uint32_t>(v);
}

}  // namespace

// Levels may exceed the 12-bit full scale, since clipping comes after the exposure is applied in
// scene_render.
scene_spec scene_uniform(uint32_t level)
{
    scene_spec s{};
    for (uint32_t& z : s.zone)
        z = level;
    s.colour[0] = s.colour[1] = s.colour[2] = 1000;
    return s;
}

scene_spec scene_scaled(const scene_spec& in, uint32_t num, uint32_t den)
{
    scene_spec s = in;
    // Scales brightness but not colour; a zero denominator gives a dark scene instead of a
    // division by zero.
    for (uint32_t& z : s.zone)
        z = den == 0 ? 0 : static_cast<uint32_t>(uint64_t{z} * num / den);
    return s;
}

// Named scenes are lit for the camera's default 2 ms frame: grey meets the
// setpoint at 2 ms and x1, dark needs more gain than the limit gives,
// bright about a quarter of the frame; black is a capped lens.
bool scene_by_name(const char* name, scene_spec* out)
{
    // When the result is false, also for an unknown name, *out stays as it was.
    if (name == nullptr || out == nullptr)
        return false;
    if (strcmp(name, "grey") == 0) {
        *out = scene_uniform(5000);
    } else if (strcmp(name, "dark") == 0) {
        *out = scene_uniform(200);
    } else if (strcmp(name, "bright") == 0) {
        *out = scene_uniform(18000);
    } else if (strcmp(name, "backlit") == 0) {
        // Bright sky over the top row and the sides, a darker subject below.
        *out = scene_uniform(2500);
        // Zones run row by row in fives: 0 to 4 are the top row, 5 and 9 the two ends of the
        // second.
        for (uint32_t z = 0; z < 5; ++z)
            out->zone[z] = 15000;
        out->zone[5] = out->zone[9] = 10000;
    } else if (strcmp(name, "black") == 0) {
        // Nothing to measure: the white balance refuses every result.
        *out = scene_uniform(0);
    } else if (strcmp(name, "tungsten") == 0) {
        *out = scene_uniform(4500);
        // Relative to green, red is 1.8 times as strong and blue 0.45 times.
        out->colour[0] = 1800;
        out->colour[1] = 1000;
        out->colour[2] = 450;
    } else {
        return false;
    }
    return true;
}

void scene_render(const scene_spec& scene, const scene_exposure& e, isp_model_results* out)
{
    memset(out, 0, sizeof *out);
    // 10000 us at gain and aperture 1000 gives 10000, the reference, and leaves levels unchanged.
    // At 2000 us a level of 5000 becomes 1000.
    const uint64_t exposure = uint64_t{e.time} * e.gain / 1000 * e.aperture / 1000;
    uint64_t white = 0;
    for (uint32_t z = 0; z < 25; ++z) {
        const uint64_t level = uint64_t{scene.zone[z]} * exposure / SCENE_REFERENCE_EXPOSURE;
        uint64_t zone_sum = 0;
        for (uint32_t k = 0; k < SAMPLES; ++k) {
            // k = 0 gives 85 % and k = 15 gives 115 %. Each sample clips by itself, so a zone at
            // 4000 loses its brightest samples while its mean stays below full scale.
            const uint32_t v = clip(level * (850 + 20 * k) / 1000);
            uint32_t bin = v / 256;
            // Sixteen bins of 256 codes: a sample of 1000 falls into bin 3, full scale into bin
            // 15.
            out->hist_bins[bin > 15 ? 15 : bin] += SAMPLE_WEIGHT;
            zone_sum += v;
        }
        const uint32_t mean = static_cast<uint32_t>(zone_sum / SAMPLES);
        // Reduced from 12 to 8 bits: a mean of 1000 is reported as 62.
        out->exposure_means[z] = mean >> 4;
        white += mean;
    }
    white /= 25;
    // The white measured after the gains and the colour correction.
    int64_t gained[3];
    // A gain of 256 is 1.0: white 1000 with colour 1800 and gain 128 gives 900. Clipping here lets
    // a saturated channel enter the matrix saturated.
    for (int c = 0; c < 3; ++c)
        gained[c] = clip(white * scene.colour[c] / 1000 * e.wb[c] / 256);
    uint32_t means[3];
    for (int c = 0; c < 3; ++c) {
        int64_t v = e.offset[c];
        // A coefficient of 4096 is 1.0. Coefficients may be negative, hence the signed sum.
        for (int j = 0; j < 3; ++j)
            v += e.ccm[3 * c + j] * gained[j] / 4096;
        // Negative sums become 0 before the cast; as unsigned they would turn huge and clip to
        // full scale.
        means[c] = (v < 0 ? 0 : clip(static_cast<uint64_t>(v))) >> 4;
    }
    out->wb_white_count = WHITE_COUNT;
    // Red is in the low byte, then blue, then green. Each mean is at most 255, so the fields do
    // not overlap.
    out->wb_means = means[0] | means[2] << 8 | means[1] << 16;
}

// ---- closed loop ----

namespace {

constexpr uint32_t SITF = 0x80500000u;
constexpr uint32_t SITF_FRAME_LENGTH = 0x010;
constexpr uint32_t SITF_LINE_LENGTH = 0x014;
constexpr uint32_t SITF_VSTART = 0x020;
constexpr uint32_t SITF_DEPTH = 0x124;
constexpr uint32_t SITF_GAIN_RED = 0x70;
constexpr uint32_t SITF_GAIN_GREEN = 0x74;
constexpr uint32_t SITF_GAIN_BLUE = 0x7c;
constexpr uint32_t ISP_BASE[2] = {0x80400000u, 0x80420000u};
constexpr uint32_t ISP1 = ISP_BASE[1];
constexpr uint32_t ISP_CCM = 0x05d0;
constexpr uint32_t ISP_CCM_OFFSET[3] = {0x0648, 0x064c, 0x0650};
constexpr uint32_t ISP_GAIN_G = 0x0538;
constexpr uint32_t ISP_GAIN_RB = 0x053c;
constexpr uint8_t SENSOR_GAIN_CHIP = 7;
constexpr uint32_t SENSOR_MIN_EXPOSURE = 5;
constexpr uint32_t MAX_DELAY = 8;
constexpr uint64_t TICKS_PER_US = 100;
constexpr uint64_t TICKS_PER_SECOND = 100000000;

struct loop_state {
    bool attached;
    scene_spec scene[2];
    uint32_t delay;
    uint32_t frame_us;
    FILE* log;
    uint32_t (*aperture)(void*);
    void* aperture_ctx;
    // Entry 0 is the newest. The extra entry lets a delay of MAX_DELAY index the array.
    scene_exposure past[2][MAX_DELAY + 1];
    // How many entries of past are filled, at most MAX_DELAY + 1.
    uint32_t count[2];
    scene_exposure logged;
    bool any_logged;
    uint64_t frames;
};

loop_state loop;

// The frame rate whose timing the sensor interface holds; 0 for none.
uint32_t sitf_rate()
{
    const uint32_t length = fpga_model_peek(SITF + SITF_FRAME_LENGTH);
    const uint32_t line = fpga_model_peek(SITF + SITF_LINE_LENGTH);
    // Both lengths must match. Entries with rate 0 are skipped because callers divide by the
    // result and take 0 as no match.
    for (const video_timing_sensor_itf& t : video_timings_sensor_itf)
        if (t.frame_length == length && t.line_length == line && t.rate != 0)
            return t.rate;
    return 0;
}

// The next frame comes after the period the firmware programmed, so a new
// video mode changes how often the measurements complete.
uint64_t frame_period(void*)
{
    const uint32_t rate = sitf_rate();
    // A rate of 50 gives 2000000 ticks; without a match, a frame_us of 10000 gives 1000000.
    return rate != 0 ? TICKS_PER_SECOND / rate : uint64_t{loop.frame_us} * TICKS_PER_US;
}

// Leaves out the matrix and offsets, so a change in those alone writes no log line.
bool same(const scene_exposure& a, const scene_exposure& b)
{
    return a.gain == b.gain && a.time == b.time && a.aperture == b.aperture && a.wb[0] == b.wb[0] &&
           a.wb[1] == b.wb[1] && a.wb[2] == b.wb[2];
}

void source(uint32_t isp, isp_model_results* out, void*)
{
    if (isp > 1)
        return;
    const scene_exposure now = scene_hardware_exposure(isp, loop.frame_us);
    scene_exposure* past = loop.past[isp];
    // Moves from the oldest end, so that no entry is overwritten before it is copied.
    for (uint32_t k = MAX_DELAY; k > 0; --k)
        past[k] = past[k - 1];
    past[0] = now;
    if (loop.count[isp] <= MAX_DELAY)
        ++loop.count[isp];
    // Before the pipe is full the oldest known settings stand in.
    uint32_t d = loop.delay < loop.count[isp] ? loop.delay : loop.count[isp] - 1;
    // With a delay of 2 the first three frames use entries 0, 1 and 2, which all hold the first
    // settings; from then on the settings are two frames old.
    scene_render(loop.scene[isp], past[d], out);
    if (isp == 0) {
        ++loop.frames;
        // Compares the settings held now, not the delayed ones rendered, so a line comes before
        // its effect on the measurements.
        if (loop.log != nullptr && (!loop.any_logged || !same(now, loop.logged))) {
            fprintf(loop.log, "scene: frame %llu gain %u time %u aperture %u wb %u %u %u\n",
                    static_cast<unsigned long long>(loop.frames), now.gain, now.time, now.aperture, now.wb[0],
                    now.wb[1], now.wb[2]);
            fflush(loop.log);
            loop.logged = now;
            loop.any_logged = true;
        }
    }
}

}  // namespace

// Fields not read here keep their defaults: for chain 1 the gain, time and aperture stay at 1000,
// 10000 and 1000.
scene_exposure scene_hardware_exposure(uint32_t isp, uint32_t frame_us)
{
    scene_exposure e;
    if (isp == 0) {
        // A 9-bit code: the low eight bits in register 0x14, the top bit in 0x15.
        const uint32_t code = sensor_model_reg(SENSOR_GAIN_CHIP, 0x14) | (sensor_model_reg(SENSOR_GAIN_CHIP, 0x15) & 0x1) << 8;
        // Steps of 0.1 dB: code 60 is 6 dB, 10^0.3, which gives 1995.
        e.gain = static_cast<uint32_t>(1000.0 * pow(10.0, code / 200.0) + 0.5);
        const uint32_t length = fpga_model_peek(SITF + SITF_FRAME_LENGTH);
        const uint32_t v = fpga_model_peek(SITF + SITF_VSTART);
        const uint32_t margin = fpga_model_peek(SITF + SITF_DEPTH) == 1 ? 29 : 21;
        const uint32_t rate = sitf_rate();
        if (rate != 0)
            frame_us = 1000000u / rate;
        // Keeps the subtraction from wrapping and the division from a zero length; otherwise the
        // default time stands.
        if (length > v + margin) {
            const uint64_t lines = length - v - margin;
            // Length 1125, start 100 and margin 21 leave 1004 lines; of 20000 us that is 17848,
            // plus 5 gives 17853. The added minimum can pass the frame time, hence the cap.
            uint64_t t = uint64_t{frame_us} * lines / length + SENSOR_MIN_EXPOSURE;
            e.time = static_cast<uint32_t>(t > frame_us ? frame_us : t);
        }
        e.wb[0] = static_cast<uint16_t>(fpga_model_peek(SITF + SITF_GAIN_RED));
        e.wb[1] = static_cast<uint16_t>(fpga_model_peek(SITF + SITF_GAIN_GREEN));
        e.wb[2] = static_cast<uint16_t>(fpga_model_peek(SITF + SITF_GAIN_BLUE));
        if (loop.aperture != nullptr)
            e.aperture = loop.aperture(loop.aperture_ctx);
    } else {
        // Red is in the upper half and blue in the lower; green has its own register.
        const uint32_t rb = fpga_model_peek(ISP1 + ISP_GAIN_RB);
        e.wb[0] = static_cast<uint16_t>(rb >> 16);
        e.wb[1] = static_cast<uint16_t>(fpga_model_peek(ISP1 + ISP_GAIN_G));
        e.wb[2] = static_cast<uint16_t>(rb);
    }
    // Gains never written yet count as 1.0.
    for (uint16_t& g : e.wb)
        if (g == 0)
            g = 256;
    // Keeps isp within ISP_BASE.
    if (isp < 2) {
        int32_t m[9];
        bool any = false;
        for (uint32_t i = 0; i < 9; ++i) {
            // The low 16 bits are signed: 0xF000 reads as -4096, which is -1.0.
            m[i] = static_cast<int16_t>(fpga_model_peek(ISP_BASE[isp] + ISP_CCM + 4 * i) & 0xFFFF);
            any = any || m[i] != 0;
        }
        // A matrix never written passes the colours as they are.
        if (any)
            memcpy(e.ccm, m, sizeof m);
        for (uint32_t c = 0; c < 3; ++c) {
            const uint32_t raw = fpga_model_peek(ISP_BASE[isp] + ISP_CCM_OFFSET[c]) & 0xFFF;
            // Sign-extends 12 bits: 0xFFF becomes -1 and 0x800 becomes -2048.
            e.offset[c] = raw & 0x800 ? static_cast<int32_t>(raw) - 0x1000 : static_cast<int32_t>(raw);
        }
    }
    return e;
}

void scene_model_attach(const scene_spec& chain0, uint32_t delay, uint32_t frame_us, FILE* log)
{
    loop = loop_state{};
    loop.attached = true;
    loop.scene[0] = chain0;
    loop.scene[1] = scene_uniform(1000);
    // The history reaches no further back than MAX_DELAY frames.
    loop.delay = delay > MAX_DELAY ? MAX_DELAY : delay;
    loop.frame_us = frame_us;
    loop.log = log;
    isp_frame_clock_set_scene_source(source, nullptr);
    isp_frame_clock_set_period_source(frame_period, nullptr);
}

// The history holds exposures, not scenes, so a new scene shows in the next frame without the
// delay.
void scene_model_set(uint32_t isp, const scene_spec& scene)
{
    if (isp < 2)
        loop.scene[isp] = scene;
}

void scene_model_set_aperture_source(uint32_t (*fn)(void* ctx), void* ctx)
{
    loop.aperture = fn;
    // ctx is kept and passed on at later frames, so it must stay valid until it is replaced or the
    // model is detached.
    loop.aperture_ctx = ctx;
}

void scene_model_detach()
{
    // Both callbacks read loop, so they are removed before it is cleared.
    isp_frame_clock_set_scene_source(nullptr, nullptr);
    isp_frame_clock_set_period_source(nullptr, nullptr);
    loop = loop_state{};
}
