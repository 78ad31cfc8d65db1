// Interleaved rounds of a subject and its baselines: one figure per round,
// summed up as the median and the lowest and highest round.
#pragma once

#include <algorithm>
#include <vector>

namespace bench {

struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
};

inline Spread spread_of(std::vector<double> values)
{
    Spread s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    s.low = values.front();
    s.high = values.back();
    return s;
}

// Round by round a[i] / b[i].
inline std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        r.push_back(b[i] > 0 ? a[i] / b[i] : 0);
    return r;
}

}  // namespace bench
