#include <ntddk.h>

#include <time.h>

namespace {

constexpr LONGLONG kFrequency = 10'000'000;

} // namespace

extern "C" LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (PerformanceFrequency != nullptr) {
        PerformanceFrequency->QuadPart = kFrequency;
    }
    LARGE_INTEGER counter;
    counter.QuadPart = static_cast<LONGLONG>(now.tv_sec) * kFrequency + now.tv_nsec / 100;
    return counter;
}
