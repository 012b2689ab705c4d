#include <ntddk.h>

#include <shared/PerformanceClock.h>

extern "C" LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    if (PerformanceFrequency != nullptr) {
        PerformanceFrequency->QuadPart = shared::kPerformanceFrequency;
    }
    LARGE_INTEGER counter;
    counter.QuadPart = shared::PerformanceCounterNow();
    return counter;
}
