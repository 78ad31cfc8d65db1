// Worked values and limits of the transfer curves, the knee, the FIR filter
// and the integer roots, checked directly (the golden tables check every
// entry against the reference generator). These run natively and under
// qemu-arm, so they also pin the core's conversion behaviour.

#include "base/core_arith.h"
#include "base/errors.h"
#include "maths/maths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Used as the NaN input in the conversion, curve and helper tables below; NaN differs from itself,
// so results are checked with std::isnan or against the 0 it converts to.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// --- conversions every "truncate" goes through ------------------------------

struct FloatConversion {
    // One input with the result of both conversions, because they part for negative and large
    // values: -1.5 gives -1 signed but 0 unsigned.
    float in;
    int32_t as_i32;
    uint32_t as_u32;
};

// The rows step across each limit by one representable float. Just below 2^31 floats lie 128
// apart, so the last one is 2147483520; beyond -2^31 they lie 256 apart, so the next one down is
// -2147483904.
const FloatConversion float_conversions[] = {
    {-0.5f, 0, 0u},
    {0.999f, 0, 0u},
    {-1.5f, -1, 0u},
    {2147483520.0f, 2147483520, 2147483520u}, // largest float below 2^31
    {2147483648.0f, INT32_MAX, 2147483648u},  // 2^31
    {-2147483648.0f, INT32_MIN, 0u},
    {-2147483904.0f, INT32_MIN, 0u},
    {4294967040.0f, INT32_MAX, 4294967040u}, // largest float below 2^32
    {4294967296.0f, INT32_MAX, UINT32_MAX},  // 2^32
    {kInf, INT32_MAX, UINT32_MAX},
    {-kInf, INT32_MIN, 0u},
    {kNaN, 0, 0u},
    {-kNaN, 0, 0u},
};

TEST(MathsConversions, FloatTruncatesSaturatesAndZeroesNaN)
{
    for (const auto &c : float_conversions) {
        EXPECT_EQ(trunc_sat_i32(c.in), c.as_i32) << c.in;
        EXPECT_EQ(trunc_sat_u32(c.in), c.as_u32) << c.in;
    }
}

// Doubles hold fractions near 2^31 and 2^32, which floats cannot, so these rows also check
// truncation right at the limits: 4294967294.9 gives 4294967294 unsigned, while the signed result
// has long been pinned at INT32_MAX.
struct DoubleConversion {
    double in;
    int32_t as_i32;
    uint32_t as_u32;
};

const DoubleConversion double_conversions[] = {
    {-0.5, 0, 0u},
    {2147483646.9, 2147483646, 2147483646u},
    {2147483647.0, INT32_MAX, 2147483647u},
    {2147483647.9, INT32_MAX, 2147483647u},
    {2147483648.0, INT32_MAX, 2147483648u}, // 2^31
    {-2147483648.9, INT32_MIN, 0u},
    {-2147483649.0, INT32_MIN, 0u},
    {4294967294.9, INT32_MAX, 4294967294u},
    {4294967295.5, INT32_MAX, UINT32_MAX},
    {4294967296.0, INT32_MAX, UINT32_MAX}, // 2^32
    {std::numeric_limits<double>::infinity(), INT32_MAX, UINT32_MAX},
    {-std::numeric_limits<double>::infinity(), INT32_MIN, 0u},
    {std::numeric_limits<double>::quiet_NaN(), 0, 0u},
};

TEST(MathsConversions, DoubleTruncatesSaturatesAndZeroesNaN)
{
    for (const auto &c : double_conversions) {
        EXPECT_EQ(trunc_sat_i32(c.in), c.as_i32) << c.in;
        EXPECT_EQ(trunc_sat_u32(c.in), c.as_u32) << c.in;
    }
}

// --- transfer curves ---------------------------------------------------------

uint32_t bt709(uint32_t code)
{
    // The curve parameters are integers over the scale 1000: threshold 0.018, toe slope 4.5, toe
    // offset 0, gain 1.099, exponent 0.45, offset -0.099. Codes are 16 bits in and out, so input
    // code c stands for c / 65536.
    return sm_gamma(code, 18, 4500, 0, 1099, 450, -99, 1000, 16, 16);
}

TEST(MathsGamma, Bt709EndsAndLinearToe)
{
    EXPECT_EQ(bt709(0), 0u);
    EXPECT_EQ(bt709(65535), 65535u);
    EXPECT_EQ(bt709(65536), 65535u); // 1.0 itself clamps to the top code
    // Below 0.018 of full scale (code 1180) the curve is 4.5 x.
    for (uint32_t c = 0; c < 1180; c++)
        ASSERT_NEAR(static_cast<double>(bt709(c)), 4.5 * c, 0.5) << c;
}

TEST(MathsGamma, Bt709FollowsTheTransferCharacteristic)
{
    // 0.018 * 65536 is 1179.6, so 1180 is the first code in the power part. The expected value
    // comes from double precision pow, and the tolerance of 8 is in output codes of a 16-bit
    // range.
    for (uint32_t c = 1180; c <= 65535; c += 61) {
        const double x = c / 65536.0;
        const double want = (1.099 * std::pow(x, 0.45) - 0.099) * 65536.0;
        ASSERT_NEAR(static_cast<double>(bt709(c)), want, 8.0) << c; // fastpow's error
    }
}

TEST(MathsGamma, ExponentEqualToScaleSkipsThePower)
{
    // contrast 2, brightness -0.5: a plain line, exact in float.
    for (uint32_t c = 0; c <= 4096; c += 256) {
        // Adding 0.5 before the cast truncates rounds to nearest, and the clamp keeps the 10-bit
        // range. Code 2048 gives (1.0 - 0.5) * 1024 + 0.5 = 512.5, so 512; code 256 falls below
        // zero and gives 0; code 4096 gives 1536.5 and clamps to 1023.
        const double want = std::fmin(std::fmax((2.0 * c / 4096.0 - 0.5) * 1024.0 + 0.5, 0.0), 1023.0);
        EXPECT_EQ(sm_gamma(c, 0, 1000, 0, 2000, 1000, -500, 1000, 12, 10),
                  static_cast<uint32_t>(want))
            << c;
    }
}

struct GammaFloatCase {
    const char *what;
    uint32_t code;
    float threshold, lin_slope, lin_offset, gain, gamma, offset;
    uint32_t want;
};

// Non-finite parameters go through the output rule: NaN becomes 0, +inf the
// top code, -inf 0.
const GammaFloatCase gamma_float_cases[] = {
    {"NaN gain", 40000, 0.018f, 4.5f, 0.0f, kNaN, 0.45f, -0.099f, 0},
    {"+inf gain", 40000, 0.018f, 4.5f, 0.0f, kInf, 0.45f, -0.099f, 65535},
    {"-inf gain", 40000, 0.018f, 4.5f, 0.0f, -kInf, 0.45f, -0.099f, 0},
    {"+inf offset", 40000, 0.018f, 4.5f, 0.0f, 1.099f, 0.45f, kInf, 65535},
    {"NaN exponent", 40000, 0.018f, 4.5f, 0.0f, 1.099f, kNaN, -0.099f, 0},
    {"NaN slope in the toe", 500, 0.018f, kNaN, 0.0f, 1.099f, 0.45f, -0.099f, 0},
    {"+inf slope in the toe", 500, 0.018f, kInf, 0.0f, 1.099f, 0.45f, -0.099f, 65535},
    {"+inf slope at zero", 0, 0.018f, kInf, 0.0f, 1.099f, 0.45f, -0.099f, 0}, // 0 * inf
    {"+inf threshold: all toe", 65535, kInf, 0.5f, 0.0f, 1.099f, 0.45f, -0.099f, 32768},
    {"gamma 1 is a line", 32768, 0.0f, 4.5f, 0.0f, 0.5f, 1.0f, 0.25f, 32768},
};

TEST(MathsGamma, FloatCurveHandlesNonFiniteParameters)
{
    for (const auto &c : gamma_float_cases) {
        EXPECT_EQ(sm_gamma_float(c.code, 16, 16, c.threshold, c.lin_slope, c.lin_offset, c.gain,
                                 c.gamma, c.offset),
                  c.want)
            << c.what;
    }
    // A NaN threshold fails the toe comparison: the power part applies.
    EXPECT_EQ(sm_gamma_float(500, 16, 16, kNaN, 4.5f, 0.0f, 1.099f, 0.45f, -0.099f),
              sm_gamma_float(500, 16, 16, 0.0f, 4.5f, 0.0f, 1.099f, 0.45f, -0.099f));
}

TEST(MathsGamma, WideBitCountsStayDefined)
{
    // Results beyond 31 bits are unspecified, but must not be undefined.
    for (uint8_t bits : {uint8_t{0}, uint8_t{31}, uint8_t{32}, uint8_t{64}, uint8_t{200}, uint8_t{255}}) {
        (void)sm_gamma(12345, 18, 4500, 0, 1099, 450, -99, 1000, bits, bits);
        (void)sm_pq(12345, bits, bits, 1000);
        (void)sm_linear(12345, 1, 0, 1, bits, bits);
        // The gain written here is not compared, since its value is unspecified at such widths;
        // only the return code is fixed, and an odd bit count is not an error.
        uint32_t out;
        sm_knee_param k;
        ASSERT_EQ(sm_init_knee_function(&k, 50, 30), 0);
        EXPECT_EQ(sm_knee_gain_function(&k, 12345, &out, bits, bits), 0);
    }
}

TEST(MathsPq, BrightnessIsClampedTo0And10000)
{
    // Clamping is checked by comparing an out-of-range brightness with the limit it must fall back
    // to, so no expected curve is needed. The loop includes 65536, one past the top 16-bit code.
    for (uint32_t c = 0; c <= 65536; c += 3) {
        ASSERT_EQ(sm_pq(c, 16, 16, 20000), sm_pq(c, 16, 16, 10000)) << c;
        ASSERT_EQ(sm_pq(c, 16, 16, -5), sm_pq(c, 16, 16, 0)) << c;
    }
    // 10000 cd/m2 at full scale is the top of PQ; 100 cd/m2 about half way.
    EXPECT_NEAR(static_cast<double>(sm_pq(65535, 16, 16, 10000)), 65535.0, 400.0);
    // Brightness sets what full scale means. At 100 the top code is 100 cd/m2, which PQ places at
    // 0.5081 of its range, about code 33299; the 400 codes of slack are roughly 0.6 % of the
    // range.
    EXPECT_NEAR(static_cast<double>(sm_pq(65535, 16, 16, 100)), 0.5081 * 65536, 400.0);
    EXPECT_EQ(sm_pq(0, 16, 16, 1000), 0u);
}

TEST(MathsHlg, SquareRootBelowATwelfthAndLogAbove)
{
    EXPECT_EQ(sm_hlg(0, 16, 16), 0u);
    // A twelfth of 65536 is 5461.3, so 5461 is the last code that takes the square root; the top
    // code checked next takes the logarithm.
    EXPECT_EQ(sm_hlg(5461, 16, 16), 32767u); // sqrt(3 * 0.08333) = 0.49997
    EXPECT_NEAR(static_cast<double>(sm_hlg(65535, 16, 16)), 65535.0, 4.0);
}

TEST(MathsSlog3, MasterGainIsClampedToMinus6And12)
{
    // Each limit is compared with the value one step outside it, 13 against 12 and -7 against -6,
    // for every input code.
    for (uint32_t c = 0; c <= 65536; c++) {
        ASSERT_EQ(sm_slog3(c, 16, 16, 13), sm_slog3(c, 16, 16, 12)) << c;
        ASSERT_EQ(sm_slog3(c, 16, 16, -7), sm_slog3(c, 16, 16, -6)) << c;
    }
    // The input maps to reflectance s = (0.3 x - black) * 38.43496: 18 % grey
    // (code 1103) is 420 of 1023 at 0 dB, and sensor black is at the bottom.
    EXPECT_NEAR(static_cast<double>(sm_slog3(1103, 16, 16, 0)), 420.0 / 1023 * 65536, 6.0);
    EXPECT_LE(sm_slog3(0, 16, 16, 0), 1u);
}

// --- knee ----------------------------------------------------------------------

TEST(MathsKnee, SetUpRefusesBadArgumentsAndKeepsTheRecord)
{
    // Each row breaks a limit: the point may be at most 100 and the slope at most 90, both
    // inclusive as later tests use them. 0xFFFFFFFF is what -1 turns into when passed as unsigned,
    // and it must be refused as too large.
    struct {
        unsigned point, slope;
    } const bad[] = {{101, 30}, {50, 91}, {1000, 1000}, {0xFFFFFFFFu, 0}};
    for (const auto &b : bad) {
        sm_knee_param k;
        // A non-zero pattern is needed so that a refused call which cleared the record would show
        // up.
        std::memset(&k, 0x5C, sizeof(k));
        sm_knee_param before;
        // A byte copy takes any padding along with the fields, which memcmp compares as well;
        // plain assignment need not preserve padding.
        std::memcpy(&before, &k, sizeof(k));
        EXPECT_EQ(sm_init_knee_function(&k, b.point, b.slope), -FW_EINVAL) << b.point << "/" << b.slope;
        EXPECT_EQ(std::memcmp(&k, &before, sizeof(k)), 0);
    }
    EXPECT_EQ(sm_init_knee_function(nullptr, 50, 30), -FW_EINVAL);
}

TEST(MathsKnee, GainRefusesNullPointers)
{
    sm_knee_param k;
    ASSERT_EQ(sm_init_knee_function(&k, 50, 30), 0);
    // A marker value: the call with a null record has a usable output pointer, and must still
    // return before writing through it.
    uint32_t out = 7;
    EXPECT_EQ(sm_knee_gain_function(&k, 100, nullptr, 12, 14), -FW_EINVAL);
    EXPECT_EQ(sm_knee_gain_function(nullptr, 100, &out, 12, 14), -FW_EINVAL);
    EXPECT_EQ(out, 7u);
}

TEST(MathsKnee, SlopesOf45And90HaveNoCoefficients)
{
    for (unsigned slope : {45u, 90u}) {
        sm_knee_param k;
        // The pattern proves that set-up itself stores the zeros checked below, instead of their
        // being left over from the stack.
        std::memset(&k, 0x5C, sizeof(k));
        ASSERT_EQ(sm_init_knee_function(&k, 60, slope), 0);
        EXPECT_EQ(k.a, 0.0f);
        EXPECT_EQ(k.b, 0.0f);
        EXPECT_EQ(k.c, 0.0f);
        EXPECT_EQ(k.slope, slope);
        // The knee point is still worked out for these two slopes, because the gain function needs
        // it to tell where the unity part ends.
        EXPECT_GT(k.point, 0.0f);
    }
}

TEST(MathsKnee, GainIsOneBelowThePointForEverySlope)
{
    for (unsigned slope = 0; slope <= 90; slope++) {
        sm_knee_param k;
        // Both ends of the slope range, 0 and 90, are accepted; the knee point must come out the
        // same whatever the slope, as it depends on the point argument alone.
        ASSERT_EQ(sm_init_knee_function(&k, 50, slope), 0);
        // 50 % of the BT.709 signal is about 26 % linear light.
        EXPECT_NEAR(k.point, 0.2594, 0.001);
        for (uint32_t code = 0; code < 4096; code += 7) {
            // Same scaling as the 12-bit input of the gain call, so the loop covers the codes
            // below the knee and ends near code 1060, 0.26 of 4096.
            if (static_cast<float>(code) / 4096.0f >= k.point)
                break;
            uint32_t out = 0;
            ASSERT_EQ(sm_knee_gain_function(&k, code, &out, 12, 14), 0);
            // With 14 output bits a gain of 1.0 is 2^14 = 16384. That is one more than the largest
            // 14-bit code, so a gain must not be clamped the way a pixel code is.
            ASSERT_EQ(out, 16384u) << "slope " << slope << " code " << code; // 1.0, not 16383
        }
    }
}

TEST(MathsKnee, AboveThePointTheSlopeDecides)
{
    sm_knee_param k;
    uint32_t out = 0;
    const uint32_t above = 3500; // 0.85 of full scale

    // A vertical slope has no finite gain, so anything above the knee gets the largest 32-bit
    // value.
    ASSERT_EQ(sm_init_knee_function(&k, 50, 90), 0);
    ASSERT_EQ(sm_knee_gain_function(&k, above, &out, 12, 14), 0);
    EXPECT_EQ(out, 0xFFFFFFFFu);

    // At 45 degrees the curve above the knee goes on as before, so the gain stays exactly 1.0.
    ASSERT_EQ(sm_init_knee_function(&k, 50, 45), 0);
    ASSERT_EQ(sm_knee_gain_function(&k, above, &out, 12, 14), 0);
    EXPECT_EQ(out, 16384u);

    // For slopes that do need coefficients only the direction is checked here: under 45 degrees
    // the gain drops below 1.0, over 45 degrees it rises above it.
    ASSERT_EQ(sm_init_knee_function(&k, 50, 20), 0); // compresses
    ASSERT_EQ(sm_knee_gain_function(&k, above, &out, 12, 14), 0);
    EXPECT_LT(out, 16384u);

    ASSERT_EQ(sm_init_knee_function(&k, 50, 70), 0); // expands
    ASSERT_EQ(sm_knee_gain_function(&k, above, &out, 12, 14), 0);
    EXPECT_GT(out, 16384u);

    // Knee point at 100 %: no knee at all.
    ASSERT_EQ(sm_init_knee_function(&k, 100, 20), 0);
    EXPECT_NEAR(k.point, 1.0, 1e-4);
    // The top code is 4095 / 4096 = 0.99976. The knee point was just held to within 0.0001 of 1.0,
    // so this code still lies below it and gets unity gain.
    ASSERT_EQ(sm_knee_gain_function(&k, 4095, &out, 12, 14), 0);
    EXPECT_EQ(out, 16384u);
}

// --- FIR, linear, roots, small helpers -----------------------------------------

TEST(MathsFir, TapsOutside1To256AreRefusedBeforeWriting)
{
    // One element longer than the largest valid filter, so that the call with 257 taps has real
    // memory behind it and is refused for its count alone.
    int32_t coeff[257] = {};
    int32_t in[4] = {1, 2, 3, 4};
    for (int taps : {0, -1, 257}) {
        int32_t out[4] = {9, 9, 9, 9};
        EXPECT_EQ(sm_fir_filter(coeff, taps, in, 4, out), -FW_EINVAL) << taps;
        for (int32_t v : out)
            EXPECT_EQ(v, 9) << taps;
    }
    int32_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(sm_fir_filter(nullptr, 3, in, 4, out), -FW_EINVAL);
    // With zero samples a null output is accepted, so the length is what decides whether the call
    // has work to do.
    EXPECT_EQ(sm_fir_filter(coeff, 3, in, 0, nullptr), 0); // nothing to filter
}

TEST(MathsFir, ImpulseResponseIsTheCoefficientsForEveryLength)
{
    // The shortest and longest allowed filters, with one small and one nearly full length between
    // them. 600 samples outlast the longest, so the tail checks that the impulse leaves the
    // history after exactly `taps` outputs.
    for (int taps : {1, 3, 255, 256}) {
        int32_t coeff[256];
        for (int j = 0; j < taps; j++)
            coeff[j] = 1000 - 3 * j;
        // A single 1 followed by zeros makes output k equal coefficient k. The coefficients differ
        // from each other and stay above zero (1000 down to 235), so a swapped, repeated or
        // dropped tap shows. It also fixes the samples before the first one as zero.
        int32_t in[600] = {};
        in[0] = 1;
        int32_t out[600];
        ASSERT_EQ(sm_fir_filter(coeff, taps, in, 600, out), 0) << taps;
        for (int k = 0; k < 600; k++)
            ASSERT_EQ(out[k], k < taps ? coeff[k] : 0) << "taps " << taps << " k " << k;
    }
}

TEST(MathsFir, SumsWrapIn32Bits)
{
    // Both coefficients are 2^30, so each output is 2^30 times the sum of the current and previous
    // input, reduced modulo 2^32: sums of 2, 4 and 5 give 2^31, 2^32 and 2^32 + 2^30.
    const int32_t coeff[2] = {0x40000000, 0x40000000};
    const int32_t in[3] = {2, 2, 3};
    int32_t out[3];
    ASSERT_EQ(sm_fir_filter(coeff, 2, in, 3, out), 0);
    EXPECT_EQ(out[0], INT32_MIN);           // 2^31 wraps
    EXPECT_EQ(out[1], 0);                   // 2^32 wraps to 0
    EXPECT_EQ(out[2], 0x40000000);          // 5 * 2^30
}

TEST(MathsLinear, ScalesOffsetsAndClamps)
{
    // (offset + gain * 2^out * x) / divisor, rounded, clamped to the code range.
    EXPECT_EQ(sm_linear(2048, 3, -1000, 4, 12, 10), 134u); // (3 * 512 - 1000) / 4
    // Here x is 0, so the offset alone gives -1000 / 4 = -250, which clamps to 0.
    EXPECT_EQ(sm_linear(0, 3, -1000, 4, 12, 10), 0u);
    // Full scale in gives 3 * 1024 = 3072, which clamps to the top 10-bit code.
    EXPECT_EQ(sm_linear(4096, 3, 0, 1, 12, 10), 1023u);
    EXPECT_EQ(sm_linear(100, 1, 0, 0, 8, 8), 255u); // division by zero: +inf saturates
    EXPECT_EQ(sm_linear(0, 1, 0, 0, 8, 8), 0u);     // 0 / 0: NaN converts to 0
}

TEST(MathsSqrt, RoundsToNearest)
{
    // Between n and n + 1 the rounding changes just above n * n + n. So 6 still gives 2 and 7
    // gives 3, and at the top 65535 * 65536 = 0xFFFF0000 gives 65535 while the next value gives
    // 65536, a result that no longer fits 16 bits.
    struct {
        uint32_t in, want;
    } const cases[] = {{0, 0},         {1, 1},         {2, 1},
                       {3, 2},         {4, 2},         {6, 2},
                       {7, 3},         {0xFFFE0001u, 65535}, {0xFFFF0000u, 65535},
                       {0xFFFF0001u, 65536}, {0xFFFFFFFFu, 65536}, {0x40000000u, 32768}};
    for (const auto &c : cases)
        EXPECT_EQ(sqrt_u32(c.in), c.want) << c.in;
    EXPECT_EQ(sqrt_u16(0), 0);
    EXPECT_EQ(sqrt_u16(3), 2);
    EXPECT_EQ(sqrt_u16(65025), 255);
    // 255 * 255 + 255 is 65280, so larger inputs round up to 256; a caller must not store the
    // result in 8 bits.
    EXPECT_EQ(sqrt_u16(65535), 256);
}

TEST(MathsHelpers, MinMaxAreThePlainComparisons)
{
    // Not fminf/fmaxf: a NaN in the second place comes back.
    EXPECT_EQ(min_f(kNaN, 1.0f), 1.0f);
    // A comparison with NaN is false, so the second argument is returned whichever place the NaN
    // is in. Swapping the arguments therefore changes the result.
    EXPECT_TRUE(std::isnan(min_f(1.0f, kNaN)));
    EXPECT_EQ(max_f(kNaN, 1.0f), 1.0f);
    EXPECT_TRUE(std::isnan(max_f(1.0f, kNaN)));
    EXPECT_EQ(min_f(-2.0f, 3.0f), -2.0f);
    EXPECT_EQ(max_f(-2.0f, 3.0f), 3.0f);
}

TEST(MathsApprox, FastFunctionsAreCloseToTheExactOnes)
{
    EXPECT_NEAR(fastlog2(8.0f), 3.0, 2e-4);
    // Base 10, unlike fastlog2 and fastln around it: log10(1000) is 3.
    EXPECT_NEAR(fastlog(1000.0f), 3.0, 1e-4);
    EXPECT_NEAR(fastln(2.718281828f), 1.0, 2e-4);
    EXPECT_NEAR(fastpow2(10.0f), 1024.0, 0.1);
    EXPECT_NEAR(fastpow(9.0f, 0.5f), 3.0, 1e-3);
    EXPECT_NEAR(sin_f(0.5f), std::sin(0.5), 1.2e-3);
    EXPECT_NEAR(cos_f(0.5f), std::cos(0.5), 1.2e-3);
    EXPECT_NEAR(tan_f(0.5f), std::tan(0.5), 3e-3);
    // One wrap only: three half turns are not brought back to -pi/2.. pi/2.
    EXPECT_EQ(sin_f(9.0f), sin_f(9.0f - 6.2831855f));
    // 15 less one turn is 8.717, still more than a half turn, so the result is expected to miss
    // the true sine by more than 0.1. Angles this large have to be reduced before the call.
    EXPECT_GT(std::fabs(sin_f(15.0f) - static_cast<float>(std::sin(15.0))), 0.1f);
}

} // namespace
