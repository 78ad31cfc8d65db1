// Transfer curves and the approximations they were tuned with. The constants
// are the reference: the curves that reach the video output were tuned with
// exactly these approximations, so no library log/pow/sin stands in for them.
// Each formula is evaluated in its written order; only the steps marked
// "double" leave single precision, and they round back to float once.

#include "maths/maths.h"

#include "base/core_arith.h"
#include "base/errors.h"

#include <cmath>
#include <cstring>

namespace {

// Copying the bytes avoids the aliasing rules that a pointer cast would break.
float float_from_bits(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

uint32_t bits_from_float(float f)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    return bits;
}

// 2^bits as an exact float, without shifting wider than the type; 2^128 and
// above are +inf.
float pow2f(uint8_t bits)
{
    if (bits >= 128)
        return INFINITY;
    // The exponent field alone makes the power: 16 bits gives 143 << 23, which is 65536.0.
    return float_from_bits(static_cast<uint32_t>(127 + bits) << 23);
}

float code_to_x(uint32_t code, uint8_t in_bits)
{
    return static_cast<float>(code) / pow2f(in_bits);
}

// The output rule shared by every curve.
uint32_t output_code(float v, uint8_t out_bits)
{
    // With 8 output bits, 0.5 becomes 128, while 1.0 becomes 256 and is clamped to 255.
    const int32_t r = trunc_sat_i32(0.5f + pow2f(out_bits) * v);
    // A shift by 32 or more would be undefined, so wide outputs take the int32 limit directly.
    const int32_t top = out_bits >= 31 ? INT32_MAX : static_cast<int32_t>((1u << out_bits) - 1u);
    if (r < 0)
        return 0;
    if (r > top)
        return static_cast<uint32_t>(top);
    return static_cast<uint32_t>(r);
}

// Valid for -pi..pi. The first step is a parabola through 0 and both ends that peaks at 1; the
// second bends it closer to a sine and leaves those points where they are.
float parabola_sine(float x)
{
    const float y = 1.2732395f * x - 0.40528473f * x * std::fabs(x);
    return y + 0.225f * (y * std::fabs(y) - y);
}

// Adds or takes off a single turn, so the result is in range only for inputs within three pi of
// zero.
float wrap_once(float x)
{
    if (x < -3.1415927f)
        x += 6.2831855f;
    else if (x > 3.1415927f)
        x -= 6.2831855f;
    return x;
}

} // namespace

float sin_f(float x)
{
    return parabola_sine(wrap_once(x));
}

float cos_f(float x)
{
    x = wrap_once(x);
    x += 1.5707964f;
    // The quarter turn can push a wrapped angle up to 1.5 pi, hence the second wrap.
    if (x > 3.1415927f)
        x -= 6.2831855f;
    return parabola_sine(x);
}

float tan_f(float x)
{
    return sin_f(x) / cos_f(x);
}

float min_f(float a, float b)
{
    return a < b ? a : b;
}

float max_f(float a, float b)
{
    return a > b ? a : b;
}

float fastlog2(float x)
{
    // Read as an integer and divided by 2^23, the bits are the biased exponent plus a linear
    // fraction. The rest removes the bias and corrects the fraction through m, the mantissa moved
    // to 0.5..1. For 1.0, y is 127, m is 0.5 and the result is about 0. Zero gives about -127, not
    // minus infinity.
    const uint32_t i = bits_from_float(x);
    const float m = float_from_bits((i & 0x7fffffu) | 0x3f000000u);
    const float y = static_cast<float>(i) / 8388608.0f;
    return y - 124.22552f - 1.4980303f * m - 1.72588f / (0.35208872f + m);
}

float fastlog(float x)
{
    // The factor is log10(2), so this is a base-10 logarithm.
    return static_cast<float>(static_cast<double>(fastlog2(x)) * 0.301029996);
}

float fastln(float x)
{
    return fastlog2(x) * 0.6931472f;
}

float fastpow2(float p)
{
    // Truncation goes towards zero, so a negative p needs 1 added to get its fraction above the
    // floor: -1.5 gives -0.5 + 1 = 0.5.
    const float offset = p < 0.0f ? 1.0f : 0.0f;
    float z;
    float s;
    if (p < -126.0f) {
        // Holds the result near 2^-126, the smallest normal float, for any smaller p.
        z = offset;
        s = -4.7259445f;
    } else {
        z = offset + (p - static_cast<float>(trunc_sat_i32(p)));
        s = p + 121.274055f;
    }
    const float v = 27.728024f / (4.8425255f - z) + s - 1.4901291f * z;
    // v is the biased exponent plus fraction, so scaling by 2^23 yields the float's bits. For p =
    // 0, v is about 127, which is 1.0.
    return float_from_bits(trunc_sat_u32(v * 8388608.0f));
}

float fastpow(float x, float p)
{
    return fastpow2(p * fastlog2(x));
}

uint32_t sm_gamma(uint32_t code, int threshold, int lin_contrast, int lin_brightness, int contrast,
                  int exponent, int brightness, int scale, uint8_t in_bits, uint8_t out_bits)
{
    const float x = code_to_x(code, in_bits);
    const float fscale = static_cast<float>(scale);
    float v;
    // Parameters count in units of 1/scale. With scale 1000, threshold 18 and 16-bit codes, code
    // 1000 is x = 0.0153 and takes the line; lin_contrast 4500 and lin_brightness 0 then give
    // 4500.
    if (static_cast<float>(threshold) / fscale > x) {
        v = (static_cast<float>(lin_brightness) + static_cast<float>(lin_contrast) * x) / fscale;
    } else {
        // Power 1 skips fastpow, so a straight line carries none of its approximation error.
        const float p =
            exponent == scale ? x : fastpow(x, static_cast<float>(exponent) / fscale);
        v = (static_cast<float>(brightness) + static_cast<float>(contrast) * p) / fscale;
    }
    return output_code(v, out_bits);
}

uint32_t sm_degamma(uint32_t code, int threshold, int lin_contrast, int lin_brightness,
                    int contrast, int exponent, int brightness, int scale, uint8_t in_bits,
                    uint8_t out_bits)
{
    // Undoes sm_gamma with the same contrast and exponent, but the offsets are added here, so they
    // need the opposite sign: brightness -99 there is 99 here. The threshold is compared with the
    // encoded value.
    const float y = code_to_x(code, in_bits);
    const float fscale = static_cast<float>(scale);
    float v;
    if (static_cast<float>(threshold) / fscale > y) {
        v = (static_cast<float>(lin_brightness) + fscale * y) / static_cast<float>(lin_contrast);
    } else {
        v = (static_cast<float>(brightness) + fscale * y) / static_cast<float>(contrast);
        if (exponent != scale)
            v = fastpow(v, fscale / static_cast<float>(exponent));
    }
    return output_code(v, out_bits);
}

uint32_t sm_gamma_float(uint32_t code, uint8_t in_bits, uint8_t out_bits, float threshold,
                        float lin_slope, float lin_offset, float gain, float gamma, float offset)
{
    const float x = code_to_x(code, in_bits);
    float v;
    if (threshold > x) {
        v = lin_offset + x * lin_slope;
    } else {
        // gamma is the exponent itself, such as 0.45, not its reciprocal.
        const float p = gamma == 1.0f ? x : fastpow(x, gamma);
        v = offset + p * gain;
    }
    return output_code(v, out_bits);
}

uint32_t sm_pq(uint32_t code, uint8_t in_bits, uint8_t out_bits, int max_brightness)
{
    const float x = code_to_x(code, in_bits);
    float L;
    if (max_brightness < 0)
        L = 0.0f;
    else if (max_brightness > 10000)
        L = 100.0f;
    else
        L = static_cast<float>(max_brightness) / 100.0f;

    // Scene scale: a full-scale input becomes the scene level whose display
    // light is max_brightness.
    const float E1 = fastpow(L, 0.41666666f);
    const float E2 = static_cast<float>((static_cast<double>(E1) + 0.099) / 1.099);
    const float Emax = fastpow(E2, 2.2222223f) / 59.5208f;
    const float E = Emax * x;

    // The BT.709 curve with its toe: 0.0003024 * 59.5208 is 0.018, and 267.84 is 4.5 times 59.52.
    float Ep;
    if (E <= 0.0003024f)
        Ep = static_cast<float>(267.84 * static_cast<double>(E));
    else
        Ep = 1.099f * fastpow(59.5208f * E, 0.45f) - 0.099f;
    // Display light as a fraction of 10000 cd/m2. With max_brightness 1000, L is 10 and a
    // full-scale input arrives here at about 0.1.
    const float F = fastpow(Ep, 2.4f) / 100.0f;

    const float P = fastpow(F, 0.1593017578125f);
    // At F = 1 both sums are 19.6875, so N reaches 1.
    const float N = fastpow((0.8359375f + 18.8515625f * P) / (1.0f + 18.6875f * P), 78.84375f);
    return output_code(N, out_bits);
}

uint32_t sm_hlg(uint32_t code, uint8_t in_bits, uint8_t out_bits)
{
    const float x = code_to_x(code, in_bits);
    // Both branches give 0.5 at x = 1/12, so the curve has no step there.
    float Ep;
    if (x <= 0.083333336f)
        Ep = std::sqrt(3.0f * x); // IEEE square root: correctly rounded everywhere
    else
        Ep = 0.17883277f * fastln(12.0f * x - 0.28466892f) + 0.5599107f;
    return output_code(Ep, out_bits);
}

uint32_t sm_slog3(uint32_t code, uint8_t in_bits, uint8_t out_bits, int master_gain)
{
    const float x = code_to_x(code, in_bits);
    // Decibels divided by 20 give the power of ten: 6 dB is 0.3, a factor of about 2.
    float g;
    if (master_gain < -6)
        g = -0.3f;
    else if (master_gain > 12)
        g = 0.6f;
    else
        g = static_cast<float>(master_gain) * 0.05f;

    const float s = (fastpow(10.0f, g) * 0.3f * x - 0.000364868f) * 38.43496f;
    float v;
    if (static_cast<double>(s) < 0.01125)
        v = 0.092864126f + s * 6.6219435f;
    else
        v = 0.41055718f + fastlog((s + 0.01f) / 0.19f) * 0.25562072f;
    return output_code(v, out_bits);
}

int sm_init_knee_function(sm_knee_param *k, unsigned point, unsigned slope)
{
    if (!k || point > 100 || slope > 90)
        return -FW_EINVAL;

    // The knee point is given in percent of the BT.709 signal; keep it as
    // linear light.
    float c = fastpow((static_cast<float>(point) / 100.0f + 0.099f) / 1.099f, 2.2222223f);
    // fastpow can land slightly above 1, and the root below needs 1 - c not negative.
    if (c < 0.0f)
        c = 0.0f;
    else if (c > 1.0f)
        c = 1.0f;
    k->point = c;
    k->slope = static_cast<uint8_t>(slope);

    // 45 degrees would divide by t - 1 = 0 and 90 has no finite tangent; sm_knee_gain_function
    // handles both without the coefficients.
    if (slope == 90 || slope == 45) {
        k->a = 0.0f;
        k->b = 0.0f;
        k->c = 0.0f;
        return 0;
    }

    // Steep slopes use the mirrored angle, 60 becoming 30, because their curve is the inverse of
    // the compressing one. The angle never exceeds 44 degrees, so t stays below 1.
    const unsigned degrees = slope > 44 ? 90 - slope : slope;
    const float angle = static_cast<float>(static_cast<double>(degrees) * 3.141592653589793 / 180.0);
    const float t = tan_f(angle);
    // The base equals (1 - c) * (1 - t).
    const float e = fastpow(c * t - t - c + 1.0f, 0.5f);
    // These make the compressing curve leave the knee at (c, c) with slope 1 and end at c + t * (1
    // - c) for full scale. With c = 0.5 and t = 0.5 it ends at 0.75, so the slope setting is the
    // average from knee to full scale.
    k->a = -(t * (c - 1.0f)) / e;
    k->b = (c * (t * t) - 2.0f * c * t - t * t + 2.0f * c) / (2.0f * (t - 1.0f));
    k->c = (c * (t * t) - 4.0f * c * t - t * t + 4.0f * c) / (4.0f * (t - 1.0f));
    return 0;
}

int sm_knee_gain_function(const sm_knee_param *k, uint32_t code, uint32_t *out, uint8_t in_bits,
                          uint8_t out_bits)
{
    if (!k || !out)
        return -FW_EINVAL;
    const float g = code_to_x(code, in_bits);
    float h;
    // Even a 0 percent point is stored as about 0.005, so code 0 gets gain 1 here and never
    // reaches the divisions by g. At 90 degrees the gain of 2^32 saturates the output.
    if (g < k->point || k->slope == 45 || k->point >= 1.0f)
        h = 1.0f;
    else if (k->slope == 90)
        h = 4294967296.0f;
    else if (k->slope > 44)
        h = (fastpow((g + k->b) / k->a, 2.0f) - k->c) / g; // expands: square shape
    else
        h = (k->a * fastpow(g + k->c, 0.5f) - k->b) / g; // compresses: square-root shape
    // A gain of 1.0 is 2^out_bits, one above the largest code: not clamped.
    *out = trunc_sat_u32(0.5f + pow2f(out_bits) * h);
    return 0;
}

uint32_t sm_linear(uint32_t code, int gain, int offset, int divisor, uint8_t in_bits,
                   uint8_t out_bits)
{
    const float x = code_to_x(code, in_bits);
    // offset counts in 1/divisor of an output code, not of full scale. With 8 output bits, x =
    // 0.5, gain 1500, offset 0 and divisor 1000, this gives 192.5, truncated to 192.
    const float r = (static_cast<float>(offset) + static_cast<float>(gain) * (pow2f(out_bits) * x)) /
                        static_cast<float>(divisor) +
                    0.5f;
    const int32_t v = trunc_sat_i32(r);
    const int32_t top = out_bits >= 31 ? INT32_MAX : static_cast<int32_t>((1u << out_bits) - 1u);
    if (v < 0)
        return 0;
    if (v > top)
        return static_cast<uint32_t>(top);
    return static_cast<uint32_t>(v);
}

namespace {

// Digit-by-digit square root, rounded to nearest; `one` is the highest power
// of four the result's range needs (the two variants differ only in it).
inline uint32_t rounded_isqrt(uint32_t a, uint32_t one)
{
    while (one > a)
        one >>= 2;
    // Only a = 0 shifts one down to zero; the loop below needs at least one digit.
    if (one == 0)
        return 0;
    uint32_t res = 0;
    do {
        if (res + one <= a) {
            a -= res + one;
            res = (res + one + one) >> 1;
        } else {
            res >>= 1;
        }
        one >>= 2;
    } while (one != 0);
    // What is left of a is the remainder; above res it means the root's fraction exceeds one half.
    // 12 leaves 3 with root 3 and stays 3, 13 leaves 4 and becomes 4.
    return a > res ? res + 1 : res;
}

} // namespace

uint32_t sqrt_u32(uint32_t a)
{
    return rounded_isqrt(a, 1u << 30);
}

uint16_t sqrt_u16(uint32_t a)
{
    // Starting at 2^14 covers inputs below 65536; the largest rounds to 256.
    return static_cast<uint16_t>(rounded_isqrt(a, 1u << 14));
}
