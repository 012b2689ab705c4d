#include <winbase.h>

#include <shared/PerformanceClock.h>

extern "C" BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER *lpPerformanceCount)
{
    lpPerformanceCount->QuadPart = shared::PerformanceCounterNow();
    return TRUE;
}

extern "C" BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency)
{
    lpFrequency->QuadPart = shared::kPerformanceFrequency;
    return TRUE;
}
