// What a process and its threads ask of the system: ids, the last error, sleeping and the
// performance counter that the driver's timestamps share.
#include "KernelClock.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <future>

namespace {

TEST(ProcessAndThread, IdsAreTheKernelsOwn)
{
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(::getpid()));
    EXPECT_EQ(GetCurrentThreadId(), static_cast<DWORD>(::gettid()));
    auto other = std::async(std::launch::async, [] { return std::pair(GetCurrentThreadId(), ::gettid()); }).get();
    EXPECT_EQ(other.first, static_cast<DWORD>(other.second));
    EXPECT_NE(other.first, GetCurrentThreadId());
}

TEST(ProcessAndThread, TheLastErrorBelongsToTheThread)
{
    SetLastError(ERROR_ACCESS_DENIED);
    DWORD seenThere = std::async(std::launch::async, [] {
                          DWORD before = GetLastError();
                          SetLastError(ERROR_INVALID_HANDLE);
                          return before;
                      }).get();
    EXPECT_EQ(seenThere, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST(ProcessAndThread, SleepLastsAtLeastItsTime)
{
    auto start = std::chrono::steady_clock::now();
    Sleep(30);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    Sleep(0);
}

TEST(PerformanceCounter, RunsAtTenMegahertzOnTheKernelsClock)
{
    LARGE_INTEGER frequency;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 10'000'000);
    int64_t kernelFrequency = 0;
    for (int i = 0; i < 100; ++i) {
        int64_t before = KernelPerformanceCounter(&kernelFrequency);
        LARGE_INTEGER now;
        ASSERT_TRUE(QueryPerformanceCounter(&now));
        int64_t after = KernelPerformanceCounter(&kernelFrequency);
        ASSERT_LE(before, now.QuadPart);
        ASSERT_LE(now.QuadPart, after);
    }
    EXPECT_EQ(kernelFrequency, frequency.QuadPart);
}

} // namespace
