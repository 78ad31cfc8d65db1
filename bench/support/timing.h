// Timing helpers of benches that compare a subject with a baseline in the
// same run.
#pragma once

#include <chrono>

namespace bench {

inline double now_us()
{
    using namespace std::chrono;
    return duration_cast<duration<double, std::micro>>(steady_clock::now().time_since_epoch()).count();
}

// Alternating blocks of the two, so that the machine's load falls on both.
// Leaves the mean time of one call of each.
template <typename A, typename B>
void compare(int blocks, int n, A&& a, B&& b, double* a_us, double* b_us)
{
    *a_us = *b_us = 0;
    for (int k = 0; k < blocks; ++k) {
        double t = now_us();
        for (int i = 0; i < n; ++i)
            a();
        *a_us += now_us() - t;
        t = now_us();
        for (int i = 0; i < n; ++i)
            b();
        *b_us += now_us() - t;
    }
    *a_us /= blocks * n;
    *b_us /= blocks * n;
}

}  // namespace bench
