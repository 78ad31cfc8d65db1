#pragma once
// Arithmetic as the Cortex-R5 does it, made explicit so that every build
// (x86-64 included) computes the same codes:
//  - float to integer conversion truncates toward zero, saturates at the
//    type's limits and gives 0 for NaN (VCVT behaviour);
//  - integer division by zero gives 0 (the core's divider with the
//    divide-by-zero trap off). Modulo by zero is defined as 0 as well.
// Use these wherever a value or divisor can come from data.

#include <cstdint>

inline int32_t trunc_sat_i32(float v)
{
    if (v != v)
        return 0;
    if (v >= 2147483648.0f)
        return INT32_MAX;
    if (v <= -2147483648.0f)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

inline uint32_t trunc_sat_u32(float v)
{
    if (v != v || v <= 0.0f)
        return 0;
    if (v >= 4294967296.0f)
        return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

inline int32_t trunc_sat_i32(double v)
{
    if (v != v)
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

inline uint32_t trunc_sat_u32(double v)
{
    if (v != v || v <= 0.0)
        return 0;
    if (v >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

inline int32_t div_or_zero(int32_t a, int32_t b)
{
    if (b == 0)
        return 0;
    // The core's SDIV gives INT32_MIN for INT32_MIN / -1; C++ leaves it undefined.
    if (b == -1 && a == INT32_MIN)
        return INT32_MIN;
    return a / b;
}

inline uint32_t div_or_zero(uint32_t a, uint32_t b)
{
    return b == 0 ? 0u : a / b;
}

inline int32_t mod_or_zero(int32_t a, int32_t b)
{
    if (b == 0 || b == -1)
        return 0;
    return a % b;
}

inline uint32_t mod_or_zero(uint32_t a, uint32_t b)
{
    return b == 0 ? 0u : a % b;
}
