// The machine's performance counter: CLOCK_MONOTONIC in 100 ns ticks. The kernel's
// KeQueryPerformanceCounter and user mode's QueryPerformanceCounter both read it here, so the
// timestamps a driver reports compare with the ones a client takes.
#pragma once

#include <time.h>

#include <cstdint>

namespace shared {

inline constexpr int64_t kPerformanceFrequency = 10'000'000;

inline int64_t PerformanceCounterNow()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * kPerformanceFrequency +
           now.tv_nsec / (1'000'000'000 / kPerformanceFrequency);
}

} // namespace shared
