// The benchmark's two clocks, in nanoseconds: CLOCK_MONOTONIC, which the device's timing page and
// deadlines use too, and the calling thread's CPU time.
#pragma once

#include <time.h>

#include <cstdint>

namespace latency {

inline int64_t Nanoseconds(clockid_t clock)
{
    timespec now;
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

inline int64_t Now()
{
    return Nanoseconds(CLOCK_MONOTONIC);
}

inline int64_t ThreadCpu()
{
    return Nanoseconds(CLOCK_THREAD_CPUTIME_ID);
}

} // namespace latency
