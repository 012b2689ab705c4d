// The multimedia timer: milliseconds of the monotonic clock, wrapping at 2^32.
#include <win32/MultimediaTime.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <time.h>

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr milliseconds kWrap{uint64_t{1} << 32};

struct TimeCase {
    const char *name;
    nanoseconds sinceBoot;
    DWORD count;
};

class MultimediaTime : public testing::TestWithParam<TimeCase> {};

TEST_P(MultimediaTime, CountsWholeMillisecondsModulo2To32)
{
    EXPECT_EQ(win32::MultimediaTime(GetParam().sinceBoot), GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MultimediaTime,
    testing::Values(TimeCase{"Start", nanoseconds(0), 0}, TimeCase{"BelowAMillisecond", nanoseconds(999'999), 0},
                    TimeCase{"OneMillisecond", milliseconds(1), 1}, TimeCase{"Truncated", nanoseconds(1'999'999), 1},
                    TimeCase{"LastBeforeTheWrap", kWrap - milliseconds(1), 0xFFFFFFFF}, TimeCase{"TheWrap", kWrap, 0},
                    TimeCase{"AfterTheWrap", kWrap + milliseconds(5), 5},
                    TimeCase{"SecondWrap", 2 * kWrap + milliseconds(7), 7}),
    [](const testing::TestParamInfo<TimeCase> &param) { return std::string(param.param.name); });

TEST(MultimediaTimer, IntervalsAcrossTheWrapComeOutRightInUnsignedArithmetic)
{
    const DWORD before = win32::MultimediaTime(kWrap - milliseconds(7));
    const DWORD after = win32::MultimediaTime(kWrap + milliseconds(3));
    EXPECT_GT(before, after);
    EXPECT_EQ(static_cast<DWORD>(after - before), 10u);
}

nanoseconds Monotonic()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
}

TEST(MultimediaTimer, ReadsTheMonotonicClock)
{
    const nanoseconds before = Monotonic();
    const DWORD count = timeGetTime();
    const nanoseconds after = Monotonic();
    EXPECT_LE(win32::MultimediaTime(before), count);
    EXPECT_LE(count, win32::MultimediaTime(after));
}

} // namespace
