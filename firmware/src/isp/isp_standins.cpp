// Weak defaults of the ISP calls the settings make: they check their
// arguments as the driver does and accept what it would accept; the two
// matrix calculations are the driver's own arithmetic.
#include "isp/isp.h"

#include "base/errors.h"

#define ISP_WEAK __attribute__((weak))

namespace {
const int32_t rec709_to_rec2020[9] = {2631, 1320, 145, 255, 3836, 5, 26, 290, 3780};
const int32_t rec2020_to_rec709[9] = {6597, -2252, -249, -438, 4523, 11, -12, -331, 4439};

bool entries_16bit(const int32_t* m)
{
    for (int i = 0; i < 9; ++i)
        if (m[i] < -32768 || m[i] > 32767)
            return false;
    return true;
}

// Arithmetic shift right of a possibly negative product, as the core does.
int64_t asr12(int64_t v)
{
    return v >= 0 ? v >> 12 : -((-v + 4095) >> 12);
}
} // namespace

ISP_WEAK int isp_set_wb_gains(isp_ctx*, uint16_t red, uint16_t green, uint16_t blue)
{
    return red < 4096 && green < 4096 && blue < 4096 ? 0 : -FW_EINVAL;
}

ISP_WEAK int isp_set_color_correction(isp_ctx*, const int32_t* matrix)
{
    return matrix != nullptr && entries_16bit(matrix) ? 0 : -FW_EINVAL;
}

ISP_WEAK int isp_set_color_correction_offset(isp_ctx*, const int16_t* offsets)
{
    if (offsets == nullptr)
        return -FW_EINVAL;
    for (int i = 0; i < 3; ++i)
        if (offsets[i] < -2048 || offsets[i] > 2047)
            return -FW_EINVAL;
    return 0;
}

ISP_WEAK int isp_convert_color_correction_matrix(const int32_t* src, int32_t* dst, uint32_t direction)
{
    if (src == nullptr || dst == nullptr || direction > 1 || !entries_16bit(src))
        return -FW_EINVAL;
    const int32_t* t = direction == 0 ? rec709_to_rec2020 : rec2020_to_rec709;
    int32_t out[9];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            int64_t sum = 0;
            for (int k = 0; k < 3; ++k)
                sum += asr12(static_cast<int64_t>(t[3 * i + k]) * src[3 * k + j]);
            if (sum < -32768 || sum > 32767)
                return -FW_EOVERFLOW;
            out[3 * i + j] = static_cast<int32_t>(sum);
        }
    }
    for (int i = 0; i < 9; ++i)
        dst[i] = out[i];
    return 0;
}

ISP_WEAK int isp_invert_color_correction(const int32_t* m, int32_t* out)
{
    if (m == nullptr || out == nullptr || !entries_16bit(m))
        return -FW_EINVAL;
    const int64_t m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3], m4 = m[4], m5 = m[5], m6 = m[6],
                  m7 = m[7], m8 = m[8];
    const int64_t c00 = m4 * m8 - m7 * m5;
    const int64_t det = m0 * asr12(c00) + m2 * asr12(m7 * m3 - m4 * m6) - m1 * asr12(m8 * m3 - m5 * m6);
    int64_t q = asr12(det);
    if (q == 0)
        return -FW_EINVAL;
    if (q < 0)
        q = -q;
    const int64_t adj[9] = {c00,           m7 * m2 - m8 * m1, m5 * m1 - m4 * m2,
                            m6 * m5 - m8 * m3, m8 * m0 - m6 * m2, m3 * m2 - m5 * m0,
                            m7 * m3 - m6 * m4, m6 * m1 - m7 * m0, m4 * m0 - m3 * m1};
    for (int i = 0; i < 9; ++i)
        out[i] = static_cast<int32_t>(adj[i] / q);
    return 0;
}

ISP_WEAK int isp_lsc_calculate_lut(isp_ctx*, float strength, float offset, float slope)
{
    if (!(strength >= 0.0f && strength <= 2.0f) || !(offset >= 0.0f && offset < 1.0f) ||
        !(slope >= 0.0f && slope <= 2.0f))
        return -FW_EINVAL;
    return 0;
}
