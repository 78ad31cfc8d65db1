// ISP measurements, lens shading, WDR knee, defect pixels and colour
// calibration.
#include "isp/isp_meas.h"

#include "base/core_arith.h"
#include "base/errors.h"
#include "board/hw_access.h"
#include "board/sys_access.h"
#include "isp/isp.h"
#include "maths/maths.h"

namespace {

constexpr uint32_t ISP_CTRL_EXPOSURE_BITS = (1u << 9) | (1u << 10);
constexpr uint32_t EXP_START = 1u << 0;
constexpr uint32_t EXP_STOPPED = 1u << 1;
constexpr uint32_t EXP_TYPE = 1u << 31;
constexpr uint32_t WB_MEASURING = 2;
constexpr uint32_t WB_MODE_BITS = 0x3;
constexpr uint32_t WB_TYPE_SHIFT = 30;
constexpr uint32_t DPC_MODE_ON = 1u << 0;
constexpr uint32_t DPC_MODE_TEST2 = 1u << 4;
constexpr uint32_t DPC_MODE_DETECT = 1u << 5;
constexpr uint32_t DPC_CONTROL_RUN = 1u << 0;
constexpr uint32_t DPC_CONTROL_ON = 1u << 1;
constexpr uint32_t DPC_SEARCH_MS = 100;
constexpr uint32_t BITS13 = 0x1fff;
constexpr uint32_t BITS11 = 0x7ff;
constexpr uint32_t BITS14 = 0x3fff;

int write(uint32_t address, uint32_t value)
{
    return hw_access_write_reg(0, address, value);
}

int read(uint32_t address, uint32_t* value)
{
    return hw_access_read_reg(0, address, value);
}

// Read-modify-write: the bits of mask become those of value.
int update(uint32_t address, uint32_t mask, uint32_t value)
{
    uint32_t word = 0;
    int rc = read(address, &word);
    if (rc == 0)
        rc = write(address, (word & ~mask) | (value & mask));
    return rc;
}

// bit is a mask, not a position: the 1 passed by isp_lsc_enable means bit 0. Any non-zero on sets
// it.
int set_bit(uint32_t address, uint32_t bit, uint8_t on)
{
    return update(address, bit, on ? bit : 0);
}

// The measurement setters call this, so the count runs from the last setup call, not only from
// registration.
void zero_count(isp_ctx* ctx, uint32_t source)
{
    ctx->handlers[source].count = 0;
}

// Picks the smallest step from 3 to 126 whose square covers the weighted pixel count divided by
// the 20-bit bin maximum, 1048575. For 1920 x 1080 with weights adding up to 400, 400 * 384 * 216
// = 33177600, which divides to 31 and gives step 6. Mode 1 triples the count: 94, so step 10.
uint32_t hist_step(const uint16_t* weights, uint16_t width, uint16_t height, uint8_t mode)
{
    uint64_t sum = 0;
    for (uint32_t k = 0; k < ISP_HIST_WEIGHT_COUNT; ++k)
        sum += weights[k];
    // Needs 64 bits: sizes of 65535 give 13107 * 13107 per weight unit, which passes 32 bits once
    // the weights add up to 26.
    uint64_t r = sum * (width / 5u) * (height / 5u);
    if (mode == 1)
        r *= 3;
    r /= 1048575u;
    for (uint32_t s = 3; s <= 126; ++s)
        if (uint64_t{s} * s >= r)
            return s;
    return 120;
}

} // namespace

// ---- histogram ----

int isp_hist_measurement(isp_ctx* ctx, uint8_t mode, uint16_t h_offset, uint16_t v_offset, uint16_t width,
                         uint16_t height, const uint16_t* weights)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (weights == nullptr || mode > 5)
        return -FW_EINVAL;
    zero_count(ctx, ISP_IRQ_HIST_DONE);
    const uint32_t props_at = ctx->base + ISP_HIST_PROPERTIES;
    uint32_t props = 0;
    int rc = read(props_at, &props);
    if (rc != 0)
        return rc;
    // Stopping clears only the mode bits; step, window and weights stay as they were.
    if (mode == 0)
        return write(props_at, props & ~0x7u);
    const uint32_t step = hist_step(weights, width, height, mode);
    // Mode 1 with step 6 gives 0x31 in the low ten bits. The word is only prepared here and
    // written at the end.
    props = (props & ~0x3ffu) | mode | (step << 3);
    rc = write(ctx->base + ISP_HIST_H_OFFSET, h_offset & BITS13);
    if (rc == 0)
        rc = write(ctx->base + ISP_HIST_V_OFFSET, v_offset & BITS13);
    // The window is divided into five by five cells and the remainder is lost: a height of 1088
    // gives cells of 217, covering 1085 lines.
    if (rc == 0)
        rc = write(ctx->base + ISP_HIST_CELL_WIDTH, (width / 5u) & BITS11);
    if (rc == 0)
        rc = write(ctx->base + ISP_HIST_CELL_HEIGHT, (height / 5u) & BITS11);
    // Packs four 5-bit weights per register, the first in the lowest byte: 1, 2, 3, 4 become
    // 0x04030201. Weights must lie in 0..31, since higher bits are cut here while hist_step sums
    // the full values.
    for (uint32_t k = 0; rc == 0 && k < 6; ++k) {
        uint32_t word = 0;
        for (uint32_t j = 0; j < 4; ++j)
            word |= (weights[4 * k + j] & 0x1fu) << (8 * j);
        rc = write(ctx->base + ISP_HIST_WEIGHTS + 4 * k, word);
    }
    if (rc == 0)
        rc = write(ctx->base + ISP_HIST_WEIGHT_24, weights[24] & 0x1fu);
    // The mode goes in last, so the measurement is not switched on with a half-written window or
    // weight table. After an earlier error it is not written at all.
    if (rc == 0)
        rc = write(props_at, props);
    return rc;
}

int isp_hist_get_bins(isp_ctx* ctx, uint32_t* bins)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (bins == nullptr)
        return -FW_EINVAL;
    // Reads straight into the caller's array, which must hold ISP_HIST_BIN_COUNT words. The
    // masking to 20 bits happens only after a good read, so the contents must not be used on
    // error.
    const int rc = hw_access_read(0, ctx->base + ISP_HIST_BINS, bins, 4 * ISP_HIST_BIN_COUNT);
    if (rc == 0)
        for (uint32_t k = 0; k < ISP_HIST_BIN_COUNT; ++k)
            bins[k] &= 0xFFFFF;
    return rc;
}

int isp_hist_get_sample_rate(isp_ctx* ctx, int16_t* out)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (out == nullptr)
        return -FW_EINVAL;
    uint32_t props = 0;
    const int rc = read(ctx->base + ISP_HIST_PROPERTIES, &props);
    // This is the step that hist_step chose and isp_hist_measurement stored in bits 3-9.
    if (rc == 0)
        *out = static_cast<int16_t>((props >> 3) & 0x7f);
    return rc;
}

// ---- exposure means ----

int isp_exp_set_meas_window(isp_ctx* ctx, uint16_t h_offset, uint16_t v_offset, uint16_t width, uint16_t height)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    int rc = write(ctx->base + ISP_EXP_H_OFFSET, h_offset & BITS13);
    if (rc == 0)
        rc = write(ctx->base + ISP_EXP_V_OFFSET, v_offset & BITS13);
    // The register takes the cell size less one: 1920 gives 383. Width and height must be at least
    // 5, or the unsigned subtraction wraps and the field fills with ones.
    if (rc == 0)
        rc = write(ctx->base + ISP_EXP_CELL_WIDTH, (width / 5u - 1u) & BITS11);
    // The mask also drops bit 0, so the stored value is even: 1080 gives 216 - 1 = 215, stored as
    // 214.
    if (rc == 0)
        rc = write(ctx->base + ISP_EXP_CELL_HEIGHT, (height / 5u - 1u) & 0x7feu);
    return rc;
}

int isp_exp_measurement(isp_ctx* ctx, uint8_t type, uint16_t h_offset, uint16_t v_offset, uint16_t width,
                        uint16_t height)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (type > 2)
        return -FW_EINVAL;
    zero_count(ctx, ISP_IRQ_EXPOSURE_DONE);
    const uint32_t control_at = ctx->base + ISP_EXP_CONTROL;
    uint32_t control = 0;
    int rc = read(control_at, &control);
    if (rc != 0)
        return rc;
    // Type 0 stops the measurement and ignores the window arguments. Types 1 and 2 start it and
    // differ only in bit 31.
    if (type == 0) {
        control = (control & ~EXP_START) | EXP_STOPPED;
    } else {
        control = type == 1 ? (control & ~(EXP_STOPPED | EXP_TYPE)) | EXP_START
                            : (control & ~EXP_STOPPED) | EXP_START | EXP_TYPE;
        rc = isp_exp_set_meas_window(ctx, h_offset, v_offset, width, height);
    }
    // The control word follows the window, so a window that could not be written leaves the old
    // control setting in force.
    if (rc == 0)
        rc = write(control_at, control);
    if (rc == 0)
        rc = update(ctx->base + ISP_CTRL, ISP_CTRL_EXPOSURE_BITS, ISP_CTRL_EXPOSURE_BITS);
    return rc;
}

int isp_exp_get_means(isp_ctx* ctx, uint32_t* means)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (means == nullptr)
        return -FW_EINVAL;
    const int rc = hw_access_read(0, ctx->base + ISP_EXP_MEANS, means, 4 * ISP_EXP_MEAN_COUNT);
    // Gives the same 12-bit scaling as the handler's exposure record, so polled and delivered
    // means can be compared directly.
    if (rc == 0)
        for (uint32_t k = 0; k < ISP_EXP_MEAN_COUNT; ++k)
            means[k] = (means[k] << 4) & 0xff0u;
    return rc;
}

// ---- white balance ----

int isp_wb_set_meas_window(isp_ctx* ctx, uint16_t h_offset, uint16_t v_offset, uint16_t width, uint16_t height,
                           uint8_t frames)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (frames < 1 || frames > 8)
        return -FW_EINVAL;
    // These go to five consecutive registers from ISP_WB_WINDOW. Offsets keep 13 bits and sizes
    // 14; the frame count 1..8 is stored as 0..7, which is why 0 is refused above.
    const uint32_t words[5] = {h_offset & BITS13, v_offset & BITS13, width & BITS14, height & BITS14,
                               frames - 1u};
    int rc = 0;
    for (uint32_t k = 0; rc == 0 && k < 5; ++k)
        rc = write(ctx->base + ISP_WB_WINDOW + 4 * k, words[k]);
    return rc;
}

int isp_wb_set_meas_body(isp_ctx* ctx, const isp_wb_meas_limits* limits)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (limits == nullptr)
        return -FW_EINVAL;
    uint32_t ref = 0;
    uint32_t thresh = 0;
    // Only the low byte of each limit reaches the registers.
    isp_wb_pack_limits(limits->value, &ref, &thresh);
    int rc = write(ctx->base + ISP_WB_REF, ref);
    if (rc == 0)
        rc = write(ctx->base + ISP_WB_THRESH, thresh);
    return rc;
}

int isp_wb_measurement(isp_ctx* ctx, uint8_t type, uint16_t h_offset, uint16_t v_offset, uint16_t width,
                       uint16_t height, uint8_t frames, const isp_wb_meas_limits* limits)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    // Every argument is checked before the count or a register changes.
    if (type > 3 || (type != 0 && (frames < 1 || frames > 8 || limits == nullptr)))
        return -FW_EINVAL;
    zero_count(ctx, ISP_IRQ_WB_DONE);
    const uint32_t props_at = ctx->base + ISP_WB_PROPERTIES;
    uint32_t props = 0;
    int rc = read(props_at, &props);
    if (rc != 0)
        return rc;
    // Stopping keeps the type, window and limits in the registers, and does not touch skip_count.
    if (type == 0)
        return write(props_at, props & ~WB_MODE_BITS);
    // Types 1..3 are stored as 0..2 in bits 30-31, so type 2 contributes 0x40000000 plus the
    // measuring value 2. The handler adds the 1 back.
    props = (props & ~(WB_MODE_BITS | (3u << WB_TYPE_SHIFT))) | WB_MEASURING |
            (static_cast<uint32_t>(type - 1) << WB_TYPE_SHIFT);
    rc = isp_wb_set_meas_window(ctx, h_offset, v_offset, width, height, frames);
    if (rc == 0)
        rc = isp_wb_set_meas_body(ctx, limits);
    if (rc == 0) {
        // Set before the measurement is switched on, so that its first interrupt already finds the
        // new count and the first two results are discarded.
        ctx->skip_count = 2;
        rc = write(props_at, props);
    }
    return rc;
}

// Polls the registers directly and ignores skip_count, so it can return a result that the
// interrupt handler would discard. The output is written only when both reads succeed.
int isp_wb_get_meas(isp_ctx* ctx, isp_wb_meas* out)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (out == nullptr)
        return -FW_EINVAL;
    uint32_t count = 0;
    uint32_t means = 0;
    int rc = read(ctx->base + ISP_WB_WHITE_CNT, &count);
    if (rc == 0)
        rc = read(ctx->base + ISP_WB_MEANS, &means);
    if (rc != 0)
        return rc;
    out->white_count = count & 0x3ffffff;
    out->red_mean = static_cast<uint16_t>((means & 0xff) << 4);
    out->blue_mean = static_cast<uint16_t>(((means >> 8) & 0xff) << 4);
    out->green_mean = static_cast<uint16_t>(((means >> 16) & 0xff) << 4);
    return 0;
}

int isp_wb_get_meas_body(isp_ctx* ctx, isp_wb_meas_limits* out)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (out == nullptr)
        return -FW_EINVAL;
    uint32_t ref = 0;
    uint32_t thresh = 0;
    int rc = read(ctx->base + ISP_WB_REF, &ref);
    if (rc == 0)
        rc = read(ctx->base + ISP_WB_THRESH, &thresh);
    // Limits come back as the stored 8-bit values, which differ from those passed in if they were
    // above 255.
    if (rc == 0)
        isp_wb_unpack_limits(ref, thresh, out->value);
    return rc;
}

// ---- lens shading and WDR ----

int isp_lsc_enable(isp_ctx* ctx, uint8_t on)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    return set_bit(ctx->base + ISP_LSC_CONTROL, 1, on);
}

// Fills the gain table over the normalised radius l from 0 to 1. Each gain is a polynomial in l
// times a cosine roll-off that begins at offset, in fixed point with 16384 as 1.0. With strength
// and slope both 0 every entry is 16384. A failed write returns at once and leaves the table
// partly new.
int isp_lsc_calculate_lut(isp_ctx* ctx, float strength, float offset, float slope)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    // Written so that NaN fails.
    if (!(strength >= 0.0f && strength <= 2.0f) || !(offset >= 0.0f && offset < 1.0f) ||
        !(slope >= 0.0f && slope <= 2.0f))
        return -FW_EINVAL;
    // Radius positions: 0..128 in fours, 130..194 in twos, 195..256 in ones, / 256.
    static const struct {
        // Both ends are included, so the segments give 33 + 33 + 62 = 128 entries, spaced more
        // finely towards the edge.
        uint16_t first, last;
        uint8_t step;
    } segments[3] = {{0, 128, 4}, {130, 194, 2}, {195, 256, 1}};
    // With kb these make the polynomial the expanded square (1 + strength^2 * l^2)^2. Strength 1
    // at l = 1 gives 1 + 2 + 1 = 4.
    const float ka = 2.0f * fastpow(strength, 2.0f);
    const float kb = fastpow(strength, 4.0f);
    // Scaled so that the angle would reach slope * pi at l = 1 before its cap. offset must stay
    // below 1 or this divides by zero.
    const float w = slope * 3.1415927f / (1.0f - offset);
    uint32_t j = 0;
    for (const auto& seg : segments) {
        // j runs on across the segments: entry 32 is radius 128, entry 33 is 130 and entry 66 is
        // 195.
        for (uint32_t v = seg.first; v <= seg.last; v += seg.step, ++j) {
            const float l = static_cast<float>(v) / 256.0f;
            const float poly = 1.0f + ka * fastpow(l, 2.0f) + kb * fastpow(l, 4.0f);
            // The roll-off stops growing at this angle (a gain of about 15.8).
            const float angle = min_f(w * max_f(l - offset, 0.0f), 2.635f);
            // The cosine factor is 1 at angle 0 and grows with the angle. The cap above keeps the
            // divisor away from the zero it would reach at pi.
            const float gain = 2.0f / (cos_f(angle) + 1.0f) * poly * 16384.0f;
            uint32_t code = trunc_sat_u32(gain);
            // The capped roll-off times the polynomial can still exceed the table's range, so the
            // code is limited as well.
            if (code > ISP_GAIN_LIMIT)
                code = ISP_GAIN_LIMIT;
            const int rc = write(ctx->base + ISP_LSC_GAINS + 4 * j, code);
            if (rc != 0)
                return rc;
        }
    }
    return 0;
}

int isp_wdr_enable(isp_ctx* ctx, uint8_t on)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    return set_bit(ctx->base + ISP_WDR_CONTROL, 1, on);
}

// Entry i holds the knee gain for input 4 * i, so entry 100 is computed at 400. Nothing is written
// if the knee cannot be set up; a later error leaves the earlier entries already replaced.
int isp_wdr_set(isp_ctx* ctx, uint8_t point, uint8_t slope)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    sm_knee_param knee{};
    int rc = sm_init_knee_function(&knee, point, slope);
    for (uint32_t i = 0; rc == 0 && i < ISP_WDR_ENTRIES; ++i) {
        uint32_t gain = 0;
        rc = sm_knee_gain_function(&knee, 4 * i, &gain, 12, 14);
        // Slope 90 gives 0xFFFFFFFF: the table holds 18 bits.
        if (gain > ISP_GAIN_LIMIT)
            gain = ISP_GAIN_LIMIT;
        if (rc == 0)
            rc = write(ctx->base + ISP_WDR_GAINS + 4 * i, gain);
    }
    return rc;
}

int isp_wdr_get(isp_ctx* ctx, uint32_t index, uint32_t* out)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (index >= ISP_WDR_ENTRIES || out == nullptr)
        return -FW_EINVAL;
    return read(ctx->base + ISP_WDR_GAINS + 4 * index, out);
}

// ---- defect pixels ----

int isp_dpcc_enable(isp_ctx* ctx, uint8_t on)
{
    // Correction depends on a bit in each of two registers, mode first and then control. If the
    // second update fails, the first is not undone.
    if (ctx == nullptr)
        return -FW_EFAULT;
    int rc = set_bit(ctx->defect_block + ISP_DPC_MODE, DPC_MODE_ON, on);
    if (rc == 0)
        rc = set_bit(ctx->defect_block + ISP_DPC_CONTROL, DPC_CONTROL_ON, on);
    return rc;
}

int isp_dpcc_set_threshold(isp_ctx* ctx, uint32_t first, uint32_t second)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    // 16 and 32 give 0x2010. Neither value is masked, so first must stay below 256 or it carries
    // into second.
    return write(ctx->defect_block + ISP_DPC_THRESHOLD, first + second * 256u);
}

int isp_dpcc_set_median_filter(isp_ctx* ctx, uint32_t value)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    // The same value goes into both low bytes, 8 giving 0x0808; it must fit in 8 bits.
    return write(ctx->defect_block + ISP_DPC_MEDIAN, value + value * 256u);
}

// Reading an entry takes two steps, selecting the index and then reading the entry register. A
// negative index skips the selection and reads at whatever index the block holds.
int isp_dpcc_get_bad_pixel(isp_ctx* ctx, int32_t index, uint32_t* first, uint32_t* second, uint32_t* flags)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (index >= static_cast<int32_t>(ISP_DPC_ENTRIES) || first == nullptr || second == nullptr || flags == nullptr)
        return -FW_EINVAL;
    int rc = index >= 0 ? write(ctx->defect_block + ISP_DPC_INDEX, static_cast<uint32_t>(index)) : 0;
    uint32_t entry = 0;
    if (rc == 0)
        rc = read(ctx->defect_block + ISP_DPC_ENTRY, &entry);
    // An entry word of 0x07ff1fff decodes to first 511, second 2047, flags 15, the all-ones entry
    // that isp_dpcc_do_auto_load checks for. The outputs stay untouched on error.
    if (rc == 0) {
        *first = (entry >> 4) & 0x1ff;
        *second = (entry >> 16) & 0x7ff;
        *flags = entry & 0xf;
    }
    return rc;
}

int isp_dpcc_set_bad_pixel(isp_ctx* ctx, int32_t index, uint32_t first, uint32_t second, uint32_t flags)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (index >= static_cast<int32_t>(ISP_DPC_ENTRIES))
        return -FW_EINVAL;
    int rc = index >= 0 ? write(ctx->defect_block + ISP_DPC_INDEX, static_cast<uint32_t>(index)) : 0;
    // Same layout as the read: first 10, second 20, flags 3 give 0x001400a3. Bits beyond each
    // field are dropped without an error.
    const uint32_t entry = ((first << 4) & 0x1ff0u) | ((second << 16) & 0x7ff0000u) | (flags & 0xfu);
    if (rc == 0)
        rc = write(ctx->defect_block + ISP_DPC_ENTRY, entry);
    return rc;
}

int isp_dpcc_set_test_mode(isp_ctx* ctx, uint8_t mode)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (mode > 2)
        return -FW_EINVAL;
    // Modes 0 and 1 both clear the bit; only 2 sets it.
    return set_bit(ctx->defect_block + ISP_DPC_MODE, DPC_MODE_TEST2, mode == 2);
}

// Runs the block's own defect search: correction off, detection on, a fixed wait, then the number
// found. It blocks the caller for the whole wait, and *count is written only if the search and the
// restoring both succeed.
int isp_dpcc_do_auto_load(isp_ctx* ctx, uint32_t* count)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (count == nullptr)
        return -FW_EINVAL;
    const uint32_t control_at = ctx->defect_block + ISP_DPC_CONTROL;
    const uint32_t mode_at = ctx->defect_block + ISP_DPC_MODE;
    uint32_t control = 0;
    uint32_t mode = 0;
    int rc = read(control_at, &control);
    // The original word stays in control for the restore; only the modified copy is written.
    if (rc == 0)
        rc = write(control_at, (control & ~DPC_CONTROL_ON) | DPC_CONTROL_RUN);
    if (rc != 0)
        return rc;
    // From here every exit puts control and mode back: a failed search
    // must not leave the block detecting with its correction off.
    bool mode_saved = false;
    rc = read(mode_at, &mode);
    if (rc == 0) {
        mode_saved = true;
        rc = write(mode_at, mode | DPC_MODE_DETECT);
    }
    if (rc == 0)
        rc = sys_access_system_delay_ms(DPC_SEARCH_MS);
    uint32_t found = 0;
    if (rc == 0)
        rc = read(ctx->defect_block + ISP_DPC_FOUND, &found);
    // Finding nothing is reported as a failure, with the same code as a missing end entry below.
    if (rc == 0 && found == 0)
        rc = -FW_ENOMEM;
    // The last entry found must be the all-ones one, otherwise the list counts as incomplete. A
    // count above ISP_DPC_ENTRIES skips this check, since that entry cannot be selected, and is
    // returned as it is.
    if (rc == 0 && found <= ISP_DPC_ENTRIES) {
        uint32_t first = 0, second = 0, flags = 0;
        rc = isp_dpcc_get_bad_pixel(ctx, static_cast<int32_t>(found - 1), &first, &second, &flags);
        if (rc == 0 && !(first == 511 && second == 2047 && flags == 15))
            rc = -FW_ENOMEM;
    }
    int back = write(control_at, control);
    // If the mode read failed, mode still holds 0 and writing it back would wipe the register.
    if (mode_saved) {
        const int m = write(mode_at, mode);
        if (back == 0)
            back = m;
    }
    // The search's own error takes precedence; a restore error is reported only when the search
    // went well.
    if (rc == 0)
        rc = back;
    if (rc == 0)
        *count = found;
    return rc;
}

// ---- colour calibration ----

int isp_ccal_enable(isp_ctx* ctx, uint8_t on)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    return set_bit(ctx->base + ISP_CCAL_CONTROL, 1, on);
}

int isp_ccal_get_data(isp_ctx* ctx, uint16_t* a, uint16_t* b, uint16_t* c)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    if (a == nullptr || b == nullptr || c == nullptr)
        return -FW_EINVAL;
    uint16_t* outs[3] = {a, b, c};
    // The three values sit in consecutive registers, 16 bits each. An error part way leaves the
    // earlier outputs already written.
    for (uint32_t k = 0; k < 3; ++k) {
        uint32_t v = 0;
        const int rc = read(ctx->base + ISP_CCAL_DATA + 4 * k, &v);
        if (rc != 0)
            return rc;
        *outs[k] = static_cast<uint16_t>(v & 0xffff);
    }
    return 0;
}

int isp_ccal_cbar_enable(isp_ctx* ctx, uint8_t on)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    // Shares its register with isp_ccal_cbar_ref_enable, which uses bit 1; the read-modify-write
    // lets each switch leave the other as it is.
    return set_bit(ctx->base + ISP_CCAL_CBAR, 1u << 0, on);
}

int isp_ccal_cbar_ref_enable(isp_ctx* ctx, uint8_t on)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    return set_bit(ctx->base + ISP_CCAL_CBAR, 1u << 1, on);
}
