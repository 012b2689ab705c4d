#include "KernelClock.h"

#include <ntddk.h>

int64_t KernelPerformanceCounter(int64_t *frequency)
{
    LARGE_INTEGER ticksPerSecond;
    LARGE_INTEGER now = KeQueryPerformanceCounter(&ticksPerSecond);
    *frequency = ticksPerSecond.QuadPart;
    return now.QuadPart;
}
