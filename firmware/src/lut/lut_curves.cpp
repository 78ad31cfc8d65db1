/*
 * Fills a caller's sample-curve record with one of two presets, a 24-point gamma curve or a
 * straight line. Both refuse a null record, then reset it whole, so samples from an earlier curve
 * never linger behind the new ones. The x values ascend without repeats, which keeps every spline
 * interval wider than zero.
 */
#include "lut/lut_curves.h"

#include "base/errors.h"
#include "maths/maths.h"

namespace {
// Sample positions of the gamma preset: dense in the shadows.
constexpr uint16_t gamma_positions[lut_sample_curve::kPoints] = {
    0,     496,   1008,  1184,  1520,  2032,  2544,  3056,  4080,  5104,  6128,  7152,
    9200,  11248, 13296, 15344, 19440, 23536, 27632, 31728, 40176, 48624, 57072, 65535,
};
} // namespace

int lut_init_gamma(lut_sample_curve* curve, int threshold, int lin_contrast, int lin_brightness,
                   int contrast, int inv_gamma, int brightness)
{
    if (curve == nullptr)
        return -FW_EINVAL;
    *curve = lut_sample_curve{};
    curve->count = lut_sample_curve::kPoints;
    for (size_t k = 0; k < lut_sample_curve::kPoints; ++k) {
        curve->x[k] = gamma_positions[k];
        curve->y[k] = static_cast<uint16_t>(sm_gamma(gamma_positions[k], threshold, lin_contrast,
                                                     lin_brightness, contrast, inv_gamma, brightness,
                                                     1000, 16, 16));
    }
    return 0;
}

int lut_init_linear(lut_sample_curve* curve)
{
    if (curve == nullptr)
        return -FW_EINVAL;
    *curve = lut_sample_curve{};
    // The reset already left point 0 at (0, 0), so only the far end is written.
    curve->count = 2;
    curve->x[1] = 65535;
    curve->y[1] = 65535;
    return 0;
}
