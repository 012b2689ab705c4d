// ASIO carries 64-bit counts (samples, nanoseconds) as two 32-bit halves.
#pragma once

#include <asio.h>

#include <cmath>

// `Halves` is ASIOSamples or ASIOTimeStamp: `hi` the whole number of times 2^32 goes into
// `value` (0 below 2^32), `lo` the remainder, truncated.
template <typename Halves>
Halves splitCount(double value)
{
    constexpr double kTwoTo32 = 4294967296.0;
    const double high = std::floor(value / kTwoTo32);
    return Halves{static_cast<ULONG>(high), static_cast<ULONG>(value - high * kTwoTo32)};
}
