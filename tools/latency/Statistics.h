// Percentiles of latency samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace latency {

// Microseconds, by the nearest rank: p99 is the smallest sample that at least 99% of the
// samples do not exceed. All zero for no samples.
struct Percentiles {
    size_t count = 0;
    double p50 = 0;
    double p99 = 0;
    double p999 = 0;
    double max = 0;
};

Percentiles Summarize(std::vector<int64_t> nanoseconds);

} // namespace latency
