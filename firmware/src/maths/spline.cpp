// Natural cubic spline through up to 24 samples of 16-bit codes, and the
// FIR filter. The sample arrays stay the caller's: the LUT driver and its
// queries read back the sorted order from its settings record.

#include "maths/maths.h"

#include "base/core_arith.h"
#include "base/errors.h"

#include <cstring>

// Zeroing the record also drops the pointers to the caller's arrays without touching the arrays.
// In the state set here only set_samples is accepted; the other spline calls return
// -FW_ENOTRECOVERABLE.
int sm_cubic_spline_interpolation_reset(sm_cubic_spline *state)
{
    if (!state)
        return -FW_EFAULT;
    std::memset(state, 0, sizeof(*state));
    state->state = SM_SPLINE_RESET;
    return 0;
}

// Sorts the caller's own arrays in place and keeps pointers to them, so they must be writable and
// outlive the record's use. Pairs past the limit of 24 are neither sorted nor used, and the call
// still returns 0. On success the state drops back to samples set, so calc_init has to run before
// calc.
int sm_cubic_spline_interpolation_set_samples(sm_cubic_spline *state, uint16_t x[], uint16_t y[],
                                              unsigned n)
{
    if (!state)
        return -FW_EFAULT;
    if (!x || !y)
        return -FW_EINVAL;
    const uint16_t count = n < SM_SPLINE_MAX_SAMPLES ? static_cast<uint16_t>(n)
                                                     : SM_SPLINE_MAX_SAMPLES;
    // Stable insertion sort: a pair moves left only past strictly larger x.
    for (int i = 1; i < count; i++) {
        const uint16_t kx = x[i];
        const uint16_t ky = y[i];
        int j = i - 1;
        // With x = {10, 30, 20}, the pass for 20 shifts 30 one place right, stops at 10 and leaves
        // {10, 20, 30}; each y moves with its x.
        while (j >= 0 && kx < x[j]) {
            x[j + 1] = x[j];
            y[j + 1] = y[j];
            j--;
        }
        x[j + 1] = kx;
        y[j + 1] = ky;
    }
    state->x = x;
    state->y = y;
    state->count = count;
    state->state = SM_SPLINE_SAMPLES_SET;
    return 0;
}

// Appends into the arrays given to set_samples, which therefore need room for 24 entries. The new
// pairs stay behind the old ones and are not sorted in. Coefficients already computed no longer
// count until calc_init runs again.
int sm_cubic_spline_interpolation_add_samples(sm_cubic_spline *state, const uint16_t x[],
                                              const uint16_t y[], unsigned n)
{
    if (!state)
        return -FW_EFAULT;
    // Only a record that already holds arrays can take more samples.
    if (state->state != SM_SPLINE_SAMPLES_SET && state->state != SM_SPLINE_PREPARED)
        return -FW_ENOTRECOVERABLE;
    if (!x || !y || !state->x || !state->y)
        return -FW_EINVAL;
    const unsigned room = state->count < SM_SPLINE_MAX_SAMPLES
                              ? static_cast<unsigned>(SM_SPLINE_MAX_SAMPLES - state->count)
                              : 0u;
    // With 20 samples held and 10 offered, room is 4, so four are taken and the rest are dropped
    // without an error.
    const unsigned take = n < room ? n : room;
    for (unsigned i = 0; i < take; i++) {
        state->x[state->count + i] = x[i];
        state->y[state->count + i] = y[i];
    }
    state->count = static_cast<uint16_t>(state->count + take);
    state->state = SM_SPLINE_SAMPLES_SET;
    return 0;
}

// Solves the tridiagonal system for the second derivative m at each sample: a forward sweep fills
// d and r, then back substitution yields m. The record is written after all checks and sums are
// done, so a failing call leaves it as it was.
int sm_cubic_spline_interpolation_calc_init(sm_cubic_spline *state)
{
    if (!state)
        return -FW_EFAULT;
    if (state->state != SM_SPLINE_SAMPLES_SET)
        return -FW_ENOTRECOVERABLE;
    const int n = state->count;
    const uint16_t *x = state->x;
    const uint16_t *y = state->y;
    if (n < 2 || !x || !y)
        return -FW_EINVAL;
    // Two equal neighbours would make an interval of width 0 and a division by zero in the slopes
    // below.
    for (int i = 0; i <= n - 2; i++) {
        if (x[i + 1] == x[i])
            return -FW_EINVAL;
    }

    int32_t h[SM_SPLINE_MAX_SAMPLES];
    float s[SM_SPLINE_MAX_SAMPLES];
    float d[SM_SPLINE_MAX_SAMPLES];
    float r[SM_SPLINE_MAX_SAMPLES];
    float m[SM_SPLINE_MAX_SAMPLES];
    for (int i = 0; i <= n - 2; i++) {
        h[i] = static_cast<int32_t>(x[i + 1]) - static_cast<int32_t>(x[i]);
        s[i] = static_cast<float>(static_cast<int32_t>(y[i + 1]) - static_cast<int32_t>(y[i])) /
               static_cast<float>(h[i]);
    }
    // Two samples have no inner point: both sweeps are skipped, m stays 0 at the ends and the
    // curve is a straight line.
    if (n >= 3) {
        d[1] = static_cast<float>(2 * (h[0] + h[1]));
        r[1] = 6.0f * (s[1] - s[0]);
    }
    for (int i = 2; i <= n - 2; i++) {
        // Squared in float: widths above 46340 overflow a 32-bit square.
        const float hp = static_cast<float>(h[i - 1]);
        // Eliminates the entry left of the diagonal using the row before, so rows must go upwards.
        // Widths of 10 throughout give d[1] = 40 and d[2] = 40 - 100 / 40 = 37.5.
        d[i] = static_cast<float>(2 * (h[i - 1] + h[i])) - hp * hp / d[i - 1];
        r[i] = 6.0f * (s[i] - s[i - 1]) - hp * r[i - 1] / d[i - 1];
    }
    // The natural end condition: no curvature at the first and last sample.
    m[0] = 0.0f;
    m[n - 1] = 0.0f;
    // Runs downwards because each m needs its right neighbour.
    for (int i = n - 2; i >= 1; i--)
        m[i] = (r[i] - static_cast<float>(h[i]) * m[i + 1]) / d[i];

    for (int i = 0; i < n; i++) {
        state->m[i] = m[i];
        if (i <= n - 2)
            state->h[i] = h[i];
    }
    state->state = SM_SPLINE_PREPARED;
    return 0;
}

// Evaluates the cubic of the first interval that contains xv. An xv in no interval gets the y of
// the last sample.
int sm_cubic_spline_interpolation_calc(const sm_cubic_spline *state, unsigned xv, uint16_t *out)
{
    if (!state)
        return -FW_EFAULT;
    if (state->state != SM_SPLINE_PREPARED)
        return -FW_ENOTRECOVERABLE;
    if (!out)
        return -FW_EINVAL;
    const int n = state->count;
    const uint16_t *x = state->x;
    const uint16_t *y = state->y;
    for (int i = 0; i <= n - 2; i++) {
        if (!(x[i] <= xv && xv <= x[i + 1]))
            continue;
        // With ascending x, an inner sample matches the interval on its left first, with t equal
        // to the width. So t is 0 just at the first sample, whose y is returned unchanged.
        const uint16_t t = static_cast<uint16_t>(xv - x[i]);
        if (t == 0) {
            *out = y[i];
            return 0;
        }
        const int32_t h = state->h[i];
        const float A = state->m[i];
        const float B = state->m[i + 1];
        const float ft = static_cast<float>(t);
        const float fh = static_cast<float>(h);
        const float slope =
            static_cast<float>(static_cast<int32_t>(y[i + 1]) - static_cast<int32_t>(y[i])) / fh;
        const float inner = A / 2.0f + ft * (B - A) / static_cast<float>(6 * h);
        const float v = static_cast<float>(y[i]) +
                        ft * (slope - fh * A / 3.0f - fh * B / 6.0f + ft * inner);
        // Adding a half before truncation rounds to nearest: 12.5 becomes 13. The clamp is needed
        // because a cubic can swing beyond its samples and leave the 16-bit range.
        const float vr = v + 0.5f;
        if (vr < 0.0f)
            *out = 0;
        else if (vr > 65535.0f)
            *out = 65535;
        else
            *out = static_cast<uint16_t>(trunc_sat_u32(vr));
        return 0;
    }
    *out = n > 0 ? y[n - 1] : y[0];
    return 0;
}

// Keeps the last taps inputs in a ring, with zeros standing for the time before in[0]. Each input
// is copied before its output is written, so in and out may be the same array. A len of 0 or less
// does nothing and returns 0.
int sm_fir_filter(const int32_t coeff[], int taps, const int32_t in[], int len, int32_t out[])
{
    if (taps < 1 || taps > 256)
        return -FW_EINVAL;
    if (len > 0 && (!coeff || !in || !out))
        return -FW_EINVAL;
    int32_t line[256] = {};
    int p = 0;
    for (int k = 0; k < len; k++) {
        line[p] = in[k];
        uint32_t sum = 0;
        for (int j = 0; j < taps; j++) {
            // Steps back j inputs around the ring: with 4 taps, p = 1 and j = 3 give -2, which
            // wraps to slot 2.
            int idx = p - j;
            if (idx < 0)
                idx += taps;
            // Unsigned arithmetic wraps modulo 2^32, where a signed overflow would be undefined.
            sum += static_cast<uint32_t>(coeff[j]) * static_cast<uint32_t>(line[idx]);
        }
        out[k] = static_cast<int32_t>(sum);
        p = p + 1 == taps ? 0 : p + 1;
    }
    return 0;
}
