// Auto white balance: runs in each chain's ISP interrupt (white-balance
// result). The measured means go back through the inverse colour
// correction and the gains in use to the sensor side; the gains that make
// that white neutral are smoothed over a ring of the last 4, 8 or 16 good
// measurements.
#include "ae/awb.h"

#include <cstring>

#include "base/core_arith.h"
#include "base/errors.h"
#include "chain/chain.h"
#include "chain/chain_blocks.h"
#include "isp/isp.h"
#include "maths/maths.h"
#include "settings/settings.h"

// Turns each white-balance result into three channel gains and offers the last good means as XYZ.
// chain_wb_measurement sets up the ISP and its interrupt; chain_awb_done_cb then takes the means
// back to the sensor side, checks them, updates the chain's ring in s_rings and writes the
// averaged gains to the chain. With awb_enable set they also go to the ISP and the settings, so
// the next measurement is undone with the gains that produced it. The matrices here are row by
// row, scaled by 65536, the factor awb_xyz divides out.
const int32_t rgb709_to_xyz[9] = {34936, 127847, -87349, -80383, 241030, -125801, -34413, -80822, 226787};
const int32_t rgb2020_to_xyz[9] = {42849, 129040, -96455, -154871, 320535, -130818, -47429, -88673, 247654};

namespace {

struct awb_rings {
    uint32_t idx;
    uint16_t red[AWB_RING];
    uint16_t green[AWB_RING];
    uint16_t blue[AWB_RING];
};

awb_rings s_rings[CHAIN_COUNT];

// One channel back to the sensor side: inverse matrix row over the
// offset-corrected means, divided by the gain in use. false when the
// result is no usable 16-bit mean (negative, too large, or past 32 bits).
bool sensor_side(const int32_t* row, int32_t dr, int32_t dg, int32_t db, uint16_t gain, uint16_t* out)
{
    // Summed in 64 bits so that the range test sees the true value before the cast. An entry of
    // 4096 with a gain of 256 is neutral: a mean of 1000 gives 4096000 / 256 = 16000, and the
    // shift by 4 brings back 1000.
    const int64_t sum = int64_t{row[0]} * dr + int64_t{row[1]} * dg + int64_t{row[2]} * db;
    if (sum < INT32_MIN || sum > INT32_MAX)
        return false;
    const int32_t q = div_or_zero(static_cast<int32_t>(sum), static_cast<int32_t>(gain));
    if (q < 0)
        return false;
    const uint32_t v = static_cast<uint32_t>(q) >> 4;
    if (v > 0xFFFF)
        return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

// Averages the first 1 << shift entries and clamps to AWB_GAIN_MIN..AWB_GAIN_MAX. With shift 2,
// the entries 256, 256, 260 and 264 sum to 1036 and give 259.
uint16_t ring_average(const uint16_t* ring, uint32_t shift)
{
    uint32_t sum = 0;
    for (uint32_t i = 0; i < (1u << shift); ++i)
        sum += ring[i];
    uint32_t avg = (sum >> shift) & 0xFFFF;
    if (avg < AWB_GAIN_MIN)
        avg = AWB_GAIN_MIN;
    if (avg > AWB_GAIN_MAX)
        avg = AWB_GAIN_MAX;
    return static_cast<uint16_t>(avg);
}

// The peak arrives already multiplied by 256, so the strongest channel gets exactly 256. A peak of
// 65536 over n = 1 would not fit 16 bits, hence the cap.
uint16_t gain_of(uint32_t peak, uint32_t n)
{
    const uint32_t g = div_or_zero(peak, n);
    return static_cast<uint16_t>(g > 0xFFFF ? 0xFFFF : g);
}

}  // namespace

void awb_reset_rings()
{
    // Leaves each chain's awb_started alone. The callback seeds a ring only while that flag is 0,
    // so a chain already started averages these zeros in.
    memset(s_rings, 0, sizeof s_rings);
}

int chain_awb_done_cb(void* user, const void* record, uint32_t)
{
    chain_ctx* chain = static_cast<chain_ctx*>(user);
    // The index selects both the ring and the settings, so it is checked before either is touched.
    if (chain == nullptr || record == nullptr || chain->index >= CHAIN_COUNT)
        return 0;
    const uint32_t n = chain->index;
    // The raw record is kept even when a later check rejects the measurement.
    memcpy(chain->wb_meas, record, sizeof chain->wb_meas);
    isp_wb_result res;
    memcpy(&res, record, sizeof res);
    chain_settings& s = g_chain_settings[n];

    // The gains that were in force for this measurement: the running ones while auto white balance
    // drives the ISP, otherwise those in the settings.
    uint16_t ref[3];
    if (chain->awb_enable) {
        ref[0] = chain->awb_gain_red;
        ref[1] = chain->awb_gain_green;
        ref[2] = chain->awb_gain_blue;
    } else {
        ref[0] = s.wb_gain_red;
        ref[1] = s.wb_gain_green;
        ref[2] = s.wb_gain_blue;
    }
    // div_or_zero would turn a zero gain into a black channel instead of an error.
    if (ref[0] == 0 || ref[1] == 0 || ref[2] == 0)
        return -FW_EINVAL;

    int32_t dr = int32_t{res.red_mean} - s.ccm_offset[0];
    if (dr < 0)
        dr = 0;
    const int32_t dg = int32_t{res.green_mean} - s.ccm_offset[1];
    const int32_t db = int32_t{res.blue_mean} - s.ccm_offset[2];
    uint16_t raw[3];
    for (int c = 0; c < 3; ++c)
        if (!sensor_side(s.ccm_inverse + 3 * c, dr, dg, db, ref[c], &raw[c]))
            return -FW_EINVAL;

    // Three squared 16-bit means can pass 32 bits, and sqrt_u32 takes only 32, so larger sums are
    // rejected.
    const uint64_t squares = uint64_t{raw[0]} * raw[0] + uint64_t{raw[1]} * raw[1] + uint64_t{raw[2]} * raw[2];
    if (squares > 0xFFFFFFFFu)
        return -FW_EINVAL;
    const uint32_t j = sqrt_u32(static_cast<uint32_t>(squares));
    if (j == 0)
        return -FW_EINVAL;
    // Each channel must reach 1/256 of the vector's length j. This keeps nr, ng and nb at 1 or
    // more, so gain_of has no zero divisor. A rejected measurement returns before the ring
    // changes.
    for (uint16_t r : raw)
        if (uint32_t{r} * 256u < j)
            return -FW_EINVAL;

    awb_rings& ring = s_rings[n];
    // The first good measurement fills the whole ring, not just the current window, with the gains
    // in the settings. The average then starts from those gains rather than from zeros, and a
    // later switch to a longer window finds usable entries.
    if (!chain->awb_started) {
        chain->awb_gain_red = s.wb_gain_red;
        chain->awb_gain_green = s.wb_gain_green;
        chain->awb_gain_blue = s.wb_gain_blue;
        ring.idx = 0;
        for (uint32_t i = 0; i < AWB_RING; ++i) {
            ring.red[i] = s.wb_gain_red;
            ring.green[i] = s.wb_gain_green;
            ring.blue[i] = s.wb_gain_blue;
        }
        chain->awb_started = 1;
    }

    // Scales the means to a vector of length 256, which removes brightness. Means of 1000, 2000,
    // 1000 give j = 2449 and 104, 209, 104; the peak becomes 209 * 256 = 53504, and the gains 514,
    // 256, 514.
    const uint32_t nr = raw[0] * 256u / j;
    const uint32_t ng = raw[1] * 256u / j;
    const uint32_t nb = raw[2] * 256u / j;
    uint32_t peak = nr > ng ? nr : ng;
    if (nb > peak)
        peak = nb;
    peak *= 256u;

    // A speed the command never sets (a loaded file) smooths as speed 0.
    const uint32_t shift = s.awb_speed > 2 ? 4u : 4u - s.awb_speed;
    // Speeds 0, 1 and 2 give windows of 16, 8 and 4 entries.
    const uint32_t window = 1u << shift;
    uint32_t i = ring.idx;
    // The index may lie outside the window after the speed was raised: 12 with a window of 4
    // restarts at 0.
    if (i >= window)
        i = 0;
    ring.red[i] = gain_of(peak, nr);
    ring.green[i] = gain_of(peak, ng);
    ring.blue[i] = gain_of(peak, nb);
    ring.idx = i + 1 >= window ? 0 : i + 1;

    const uint16_t red = ring_average(ring.red, shift);
    const uint16_t green = ring_average(ring.green, shift);
    const uint16_t blue = ring_average(ring.blue, shift);
    if (chain->awb_enable) {
        // The ISP is set first, so a failure leaves the settings and the running gains as they
        // were, still usable as the next reference. The new sample stays in the ring.
        const int rc = isp_set_wb_gains(chain->isp, red, green, blue);
        if (rc != 0)
            return rc;
        s.wb_gain_red = red;
        s.wb_gain_green = green;
        s.wb_gain_blue = blue;
    }
    // Also updated while auto white balance is off, so the averages keep following the scene
    // without being applied.
    chain->awb_gain_red = red;
    chain->awb_gain_green = green;
    chain->awb_gain_blue = blue;
    chain->raw_red = raw[0];
    chain->raw_green = raw[1];
    chain->raw_blue = raw[2];
    return 0;
}

int chain_wb_measurement(chain_ctx* chain, uint32_t mode, uint32_t width, uint32_t height)
{
    if (chain == nullptr || mode > 3)
        return -FW_EINVAL;
    // The start at 2, 2 and the size reduced by 4 leave a border of 2 on each side: 1920 by 1080
    // gives 1916 by 1076.
    const uint16_t w = static_cast<uint16_t>(width - 4);
    const uint16_t h = static_cast<uint16_t>(height - 4);
    const isp_wb_meas_limits all = {{0, 255, 255, 255, 0, 0}};
    const isp_wb_meas_limits near_white = {{233, 128, 192, 128, 16, 16}};
    const isp_wb_meas_limits& limits = mode == 3 ? all : near_white;
    int rc = isp_wb_measurement(chain->isp, static_cast<uint8_t>(mode), 2, 2, w, h, 8, &limits);
    if (rc != 0)
        return rc;
    // The interrupt is switched only after the measurement was accepted; on an error it stays as
    // it was.
    return mode == 0 ? isp_disable_irq(chain->isp, ISP_EVENT_WB_DONE) : isp_enable_irq(chain->isp, ISP_EVENT_WB_DONE);
}

// While auto white balance is off these are the averages, which can differ from the gains in the
// settings.
int chain_awb(chain_ctx* chain, uint16_t* red, uint16_t* green, uint16_t* blue)
{
    if (chain == nullptr || red == nullptr || green == nullptr || blue == nullptr)
        return -FW_EINVAL;
    *red = chain->awb_gain_red;
    *green = chain->awb_gain_green;
    *blue = chain->awb_gain_blue;
    return 0;
}

const int32_t* awb_xyz_matrix()
{
    // Any colour space other than 1 falls back to the BT.709 matrix.
    return g_system_settings.color_space == 1 ? rgb2020_to_xyz : rgb709_to_xyz;
}

void awb_xyz(const chain_ctx* chain, int32_t* x, int32_t* y, int32_t* z)
{
    // The chain must not be null. Equal means of 1000 with the BT.709 matrix give X = 75434 * 1000
    // / 65536 = 1151. Rows hold negative entries, so results can be negative, and the division
    // truncates them toward zero.
    const int32_t* m = awb_xyz_matrix();
    const int32_t r = chain->raw_red;
    const int32_t g = chain->raw_green;
    const int32_t b = chain->raw_blue;
    // 16-bit means times entries near 2^19 can pass 32 bits: summed in 64
    // so no build wraps.
    *x = static_cast<int32_t>((int64_t{m[0]} * r + int64_t{m[1]} * g + int64_t{m[2]} * b) / 65536);
    *y = static_cast<int32_t>((int64_t{m[3]} * r + int64_t{m[4]} * g + int64_t{m[5]} * b) / 65536);
    *z = static_cast<int32_t>((int64_t{m[6]} * r + int64_t{m[7]} * g + int64_t{m[8]} * b) / 65536);
}
