// Look-up table driver of both chains.
#include "lut/lut.h"

#include <cstring>

#include "base/errors.h"
#include "board/hw_access.h"

// Five segments, each with its own spacing, finer near zero. The columns must agree: segment 1
// holds entries 16 to 31, so it ends at 1024 + 15 * 128 = 2944. In the last segment, entry 127
// reaches 27648 + 37 * 1024 = 65536.
const lut_segments lut_segments_normal_resolution = {
    5, {0, 1024, 3072, 8192, 27648}, {960, 2944, 7936, 27136, 65536},
    {64, 128, 256, 512, 1024}, {0, 16, 32, 52, 90}, 65536,
};

// Same layout with an eighth of the spacing: entry 1023 reaches 28544 + 289 * 128 = 65536.
const lut_segments lut_segments_high_resolution = {
    5, {0, 1024, 3072, 8192, 28544}, {1016, 3056, 8160, 28480, 65536},
    {8, 16, 32, 64, 128}, {0, 128, 256, 416, 734}, 65536,
};

namespace {

// Static storage handed out by lut_init, so a pointer stays valid after lut_release, though check
// then refuses it.
lut_ctx luts[2];

// Guards the public functions that take a context. A zeroed context, whether released or not yet
// set up, counts as uninitialised.
int check(const lut_ctx* ctx)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    return ctx->initialised ? 0 : -FW_ENOTRECOVERABLE;
}

int read_control(const lut_ctx* ctx, uint32_t* out)
{
    return hw_access_read_reg(0, ctx->base + LUT_CONTROL, out);
}

// start + count must stay inside the table; written so that it cannot wrap.
int check_range(const lut_ctx* ctx, uint32_t start, uint32_t count)
{
    // With a size of 128, start 120 accepts 8 entries and refuses 9. A start equal to the size is
    // refused even for a count of 0.
    return start < ctx->size && count <= ctx->size - start ? 0 : -FW_ENOMEM;
}

// Fills the table (component 0..3) in runs of 16 entries, each computed by
// value(node position, out). The size is read again before every run.
template <typename F>
int fill(lut_ctx* ctx, uint32_t component, F value)
{
    for (uint32_t start = 0; start < ctx->size; start += LUT_RUN) {
        uint32_t words[LUT_RUN] = {};
        for (uint32_t k = 0; k < LUT_RUN && start + k < ctx->size; ++k) {
            uint32_t p = 0;
            int rc = lut_node_position(ctx->size, start + k, &p);
            if (rc == 0)
                rc = value(p, &words[k]);
            if (rc != 0)
                return rc;
        }
        // Writes a full run each time, so the size must be a multiple of LUT_RUN, or check_range
        // would refuse the last one. Runs already written stay in the table when a later one
        // fails.
        const int rc = lut_write_values(ctx, component, start, words, LUT_RUN);
        if (rc != 0)
            return rc;
    }
    return 0;
}

} // namespace

// Finds the segment of entry i and steps from its first position. In the normal table, entry 20
// lies in segment 1, at 1024 + (20 - 16) * 128 = 1536. Sizes other than LUT_SIZE_HIGH use the
// normal table.
int lut_node_position(uint16_t size, uint32_t i, uint32_t* out)
{
    if (i >= size || out == nullptr)
        return -FW_EINVAL;
    const lut_segments& t = size == LUT_SIZE_HIGH ? lut_segments_high_resolution : lut_segments_normal_resolution;
    uint32_t s = 4;
    // These limits repeat first_index[1] of the two tables and must change with them.
    if (i < (size == LUT_SIZE_HIGH ? 128u : 16u))
        s = 0;
    else if (i < t.first_index[2])
        s = 1;
    else if (i < t.first_index[3])
        s = 2;
    else if (i < t.first_index[4])
        s = 3;
    // The last node works out to 65536, one more than 16 bits hold, so it is clamped to 65535.
    const uint32_t p = t.first_position[s] + (i - t.first_index[s]) * t.spacing[s];
    *out = p > 65535 ? 65535 : p;
    return 0;
}

int lut_init(uint32_t index, uint32_t isp_block, lut_ctx** out)
{
    if (index > 1 || out == nullptr)
        return -FW_EINVAL;
    lut_ctx* ctx = &luts[index];
    std::memset(ctx, 0, sizeof *ctx);
    ctx->base = isp_block + LUT_BLOCK_OFFSET;
    // Must be set before the calls below, whose check would otherwise refuse the context.
    ctx->initialised = 1;
    *out = ctx;
    // The size is still 0 here, so this clears the high resolution bit; the next call then sets
    // the normal size. The caller already holds the context even if one of them fails.
    int rc = lut_enable(ctx, 1);
    if (rc == 0)
        rc = lut_high_resolution(ctx, 0);
    return rc;
}

int lut_release(lut_ctx* ctx)
{
    if (ctx == nullptr)
        return -FW_EFAULT;
    // Clears the software state only; the control register is not written, so the hardware keeps
    // its last setting.
    std::memset(ctx, 0, sizeof *ctx);
    return 0;
}

int lut_enable(lut_ctx* ctx, uint8_t on)
{
    int rc = check(ctx);
    uint32_t control = 0;
    if (rc == 0)
        rc = read_control(ctx, &control);
    if (rc != 0)
        return rc;
    // Both bits are cleared and rebuilt, resolution from ctx->size and not from the register; the
    // other control bits are kept.
    control &= ~(LUT_CONTROL_ENABLE | LUT_CONTROL_HIGH_RES);
    if (on)
        control |= LUT_CONTROL_ENABLE;
    if (ctx->size == LUT_SIZE_HIGH)
        control |= LUT_CONTROL_HIGH_RES;
    return hw_access_write_reg(0, ctx->base + LUT_CONTROL, control);
}

int lut_get_enable(lut_ctx* ctx, uint8_t* out)
{
    int rc = check(ctx);
    if (rc != 0)
        return rc;
    if (out == nullptr)
        return -FW_EINVAL;
    uint32_t control = 0;
    rc = read_control(ctx, &control);
    if (rc == 0)
        *out = (control & LUT_CONTROL_ENABLE) ? 1 : 0;
    return rc;
}

// Changes the register bit and the size but not the entries, so the callers in this driver refill
// the table afterwards.
int lut_high_resolution(lut_ctx* ctx, uint8_t on)
{
    int rc = check(ctx);
    uint32_t control = 0;
    if (rc == 0)
        rc = read_control(ctx, &control);
    if (rc != 0)
        return rc;
    control = on ? control | LUT_CONTROL_HIGH_RES : control & ~LUT_CONTROL_HIGH_RES;
    rc = hw_access_write_reg(0, ctx->base + LUT_CONTROL, control);
    // Updated only after a successful write, so a failed one leaves the size that belongs to the
    // old setting.
    if (rc == 0)
        ctx->size = on ? LUT_SIZE_HIGH : LUT_SIZE_NORMAL;
    return rc;
}

int lut_get_high_resolution(lut_ctx* ctx, uint8_t* out)
{
    int rc = check(ctx);
    if (rc != 0)
        return rc;
    if (out == nullptr)
        return -FW_EINVAL;
    uint32_t control = 0;
    rc = read_control(ctx, &control);
    if (rc == 0)
        *out = (control & LUT_CONTROL_HIGH_RES) ? 1 : 0;
    return rc;
}

int lut_get_size(lut_ctx* ctx, uint16_t* out)
{
    // A null out is allowed and makes this a mere test of the context.
    const int rc = check(ctx);
    if (rc == 0 && out != nullptr)
        *out = ctx->size;
    return rc;
}

int lut_read_values(lut_ctx* ctx, uint32_t component, uint32_t start, uint32_t* values, uint32_t count)
{
    int rc = check(ctx);
    if (rc != 0)
        return rc;
    if (component > 2 || values == nullptr)
        return -FW_EINVAL;
    rc = check_range(ctx, start, count);
    if (rc != 0 || count == 0)
        return rc;
    // Entries are 4 bytes wide: component 1, start 10 reads from base + LUT_WINDOW_SIZE + 40.
    return hw_access_read(0, ctx->base + component * LUT_WINDOW_SIZE + 4 * start, values, 4 * count);
}

int lut_write_values(lut_ctx* ctx, uint32_t component, uint32_t start, const uint32_t* values,
                     uint32_t count)
{
    int rc = check(ctx);
    if (rc != 0)
        return rc;
    // Writing accepts LUT_COMPONENT_ALL as well, which reading refuses.
    if (component > LUT_COMPONENT_ALL || values == nullptr)
        return -FW_EINVAL;
    rc = check_range(ctx, start, count);
    if (rc != 0 || count == 0)
        return rc;
    return hw_access_write(0, ctx->base + component * LUT_WINDOW_SIZE + 4 * start, values, 4 * count);
}

int lut_init_interpolate(lut_ctx* ctx, uint32_t component, lut_sample_curve* curve)
{
    int rc = check(ctx);
    if (rc != 0)
        return rc;
    if (component > LUT_COMPONENT_MASTER || curve == nullptr)
        return -FW_EINVAL;
    // Reset, samples, then preparation; each step needs the one before. lut_interpolate later
    // requires both the master and the colour spline to be prepared.
    sm_cubic_spline* s = &ctx->spline[component];
    rc = sm_cubic_spline_interpolation_reset(s);
    if (rc == 0)
        rc = sm_cubic_spline_interpolation_set_samples(s, curve->x, curve->y, curve->count);
    if (rc == 0)
        rc = sm_cubic_spline_interpolation_calc_init(s);
    return rc;
}

int lut_interpolate(lut_ctx* ctx, uint32_t component, uint8_t skip)
{
    int rc = check(ctx);
    if (rc != 0)
        return rc;
    if (component > 2)
        return -FW_EINVAL;
    if (skip)
        return 0;
    const sm_cubic_spline* master = &ctx->spline[LUT_COMPONENT_MASTER];
    const sm_cubic_spline* colour = &ctx->spline[component];
    // Both curves must be ready before the table changes size.
    if (master->state != SM_SPLINE_PREPARED || colour->state != SM_SPLINE_PREPARED)
        return -FW_EINVAL;
    rc = lut_high_resolution(ctx, 1);
    if (rc != 0)
        return rc;
    // Each node position goes through the master curve first, and its result is the input of the
    // colour curve. An error stops fill before that run is written.
    return fill(ctx, component, [master, colour](uint32_t p, uint32_t* out) {
        uint16_t m = 0;
        uint16_t v = 0;
        int r = sm_cubic_spline_interpolation_calc(master, p, &m);
        if (r == 0)
            r = sm_cubic_spline_interpolation_calc(colour, m, &v);
        *out = v;
        return r;
    });
}

int lut_fast_gamma(lut_ctx* ctx, uint8_t mode, float gamma)
{
    int rc = check(ctx);
    if (rc != 0 || mode != 1)
        return rc;
    // Gamma 1 divides by zero below; written so that NaN fails too.
    if (!(gamma >= 1.1f && gamma <= 3.0f))
        return -FW_EINVAL;
    rc = lut_high_resolution(ctx, 0);
    if (rc != 0)
        return rc;
    // The toe is the line through the origin that touches the power curve.
    const float a = -0.099f / (1.0f - gamma);
    // With gamma 2, a is 0.099, the threshold (2 * 0.099 / 1.099)^2 is about 0.0325 and the slope
    // about 3.05.
    const float threshold = fastpow(gamma * a / 1.099f, gamma);
    const float slope = a / threshold;
    const float exponent = 1.0f / gamma;
    return fill(ctx, LUT_COMPONENT_ALL, [=](uint32_t p, uint32_t* out) {
        *out = sm_gamma_float(p, 16, 16, threshold, slope, 0.0f, 1.099f, exponent, -0.099f);
        return 0;
    });
}

int lut_fixed(lut_ctx* ctx, uint8_t mode, uint8_t curve, int32_t parameter)
{
    int rc = check(ctx);
    if (rc != 0)
        return rc;
    if (curve > 3)
        return -FW_EINVAL;
    // Another mode is no error, but the curve number has been checked by then.
    if (mode != 2)
        return 0;
    // Refused before the resolution changes: a stored value out of range
    // must leave the table as it was.
    if ((curve == 1 && parameter > 10000) || (curve == 3 && (parameter < -6 || parameter > 12)))
        return -FW_EINVAL;
    // Curve 0 uses the normal table, the others the high resolution one.
    rc = lut_high_resolution(ctx, curve != 0 ? 1 : 0);
    if (rc != 0)
        return rc;
    return fill(ctx, LUT_COMPONENT_ALL, [curve, parameter](uint32_t p, uint32_t* out) {
        switch (curve) {
        // Linear toe and power part meet at 0.018, where 4.5 * 0.018 gives 0.081.
        case 0:
            *out = sm_gamma_float(p, 16, 16, 0.018f, 4.5f, 0.0f, 1.099f, 0.45004502f, -0.099f);
            break;
        case 1:
            *out = sm_pq(p, 16, 16, parameter);
            break;
        case 2:
            *out = sm_hlg(p, 16, 16);
            break;
        default:
            *out = sm_slog3(p, 16, 16, parameter);
            break;
        }
        return 0;
    });
}
