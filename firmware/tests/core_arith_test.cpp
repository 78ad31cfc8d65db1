/*
 * Checks float-to-integer conversion and integer division where plain C++ leaves the result
 * undefined. Each table value goes through both the signed and the unsigned conversion, with
 * out-of-range values clamped to the nearest limit and NaN giving 0.
 */
#include "base/core_arith.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

struct FloatCase {
    float in;
    int32_t as_i32;
    uint32_t as_u32;
};

// What the core's VCVT gives; the same must come out of every build.
const FloatCase float_cases[] = {
    {0.0f, 0, 0u},
    {1.9f, 1, 1u},
    {-1.9f, -1, 0u},
    {2147483648.0f, INT32_MAX, 2147483648u},
    {-3e9f, INT32_MIN, 0u},
    {5e9f, INT32_MAX, UINT32_MAX},
    {std::numeric_limits<float>::infinity(), INT32_MAX, UINT32_MAX},
    {-std::numeric_limits<float>::infinity(), INT32_MIN, 0u},
    {std::numeric_limits<float>::quiet_NaN(), 0, 0u},
};

TEST(CoreArith, FloatConversionTruncatesAndSaturates)
{
    for (const auto &c : float_cases) {
        EXPECT_EQ(trunc_sat_i32(c.in), c.as_i32) << c.in;
        EXPECT_EQ(trunc_sat_u32(c.in), c.as_u32) << c.in;
    }
}

TEST(CoreArith, DivisionByZeroGivesZero)
{
    EXPECT_EQ(div_or_zero(7, 0), 0);
    EXPECT_EQ(div_or_zero(7u, 0u), 0u);
    EXPECT_EQ(mod_or_zero(7, 0), 0);
    EXPECT_EQ(mod_or_zero(7u, 0u), 0u);
    // -3.5 truncates toward zero to -3, which leaves -7 - (-3 * 2) = -1, a remainder with the
    // dividend's sign.
    EXPECT_EQ(div_or_zero(-7, 2), -3);
    EXPECT_EQ(mod_or_zero(-7, 2), -1);
    // The true quotient, 2147483648, does not fit in int32_t, so it wraps back to INT32_MIN.
    EXPECT_EQ(div_or_zero(INT32_MIN, -1), INT32_MIN);
    EXPECT_EQ(mod_or_zero(INT32_MIN, -1), 0);
}

} // namespace
