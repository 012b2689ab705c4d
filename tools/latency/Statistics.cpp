#include "Statistics.h"

#include <algorithm>
#include <cmath>

namespace latency {

Percentiles Summarize(std::vector<int64_t> nanoseconds)
{
    Percentiles result;
    result.count = nanoseconds.size();
    if (nanoseconds.empty()) {
        return result;
    }
    std::sort(nanoseconds.begin(), nanoseconds.end());
    auto rank = [&](double quantile) {
        size_t index = static_cast<size_t>(std::ceil(quantile * static_cast<double>(nanoseconds.size())));
        return static_cast<double>(nanoseconds[std::clamp<size_t>(index, 1, nanoseconds.size()) - 1]) / 1000.0;
    };
    result.p50 = rank(0.50);
    result.p99 = rank(0.99);
    result.p999 = rank(0.999);
    result.max = static_cast<double>(nanoseconds.back()) / 1000.0;
    return result;
}

} // namespace latency
