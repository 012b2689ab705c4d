#include <Clocks.h>
#include <ProcessCpu.h>
#include <Statistics.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <future>
#include <numeric>
#include <thread>

namespace {

using latency::Summarize;

TEST(Summarize, TakesPercentilesByTheNearestRank)
{
    std::vector<int64_t> samples(1000);
    std::iota(samples.begin(), samples.end(), 1); // 1 .. 1000 ns
    std::reverse(samples.begin(), samples.end());
    latency::Percentiles p = Summarize(samples);
    EXPECT_EQ(p.count, 1000u);
    EXPECT_DOUBLE_EQ(p.p50, 0.500);
    EXPECT_DOUBLE_EQ(p.p99, 0.990);
    EXPECT_DOUBLE_EQ(p.p999, 0.999);
    EXPECT_DOUBLE_EQ(p.max, 1.000);
}

TEST(Summarize, FewSamplesAndNone)
{
    latency::Percentiles one = Summarize({7000});
    EXPECT_DOUBLE_EQ(one.p50, 7.0);
    EXPECT_DOUBLE_EQ(one.p999, 7.0);
    latency::Percentiles two = Summarize({1000, 3000});
    EXPECT_DOUBLE_EQ(two.p50, 1.0);
    EXPECT_DOUBLE_EQ(two.p99, 3.0);
    latency::Percentiles none = Summarize({});
    EXPECT_EQ(none.count, 0u);
    EXPECT_DOUBLE_EQ(none.max, 0.0);
}

TEST(ParseSchedstat, ReadsTheRunAndWaitFields)
{
    const std::optional<latency::Schedstat> stat = latency::ParseSchedstat("566225 12 1");
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->run, 566225u);
    EXPECT_EQ(stat->wait, 12u);
    EXPECT_EQ(latency::ParseSchedstat("42")->run, 42u);
    for (const char *bad : {"", "x 1 2", "12x 1 2", "12 y 2"}) {
        EXPECT_FALSE(latency::ParseSchedstat(bad)) << bad;
    }
    EXPECT_TRUE(latency::ThisThreadSchedstat());
}

TEST(ProcessCpuNanoseconds, TellsTheNamedThreadsFromTheRest)
{
    constexpr int64_t kBurnNs = 30'000'000;
    std::optional<latency::ProcessCpu> before =
        latency::ProcessCpuNanoseconds(getpid(), {"cpu-burner", "no-such-thread"});
    ASSERT_TRUE(before);
    std::promise<void> burnt;
    std::promise<void> sampled;
    std::thread burner([&] {
        pthread_setname_np(pthread_self(), "cpu-burner");
        while (latency::ThreadCpu() < kBurnNs) {}
        burnt.set_value();
        // Alive, with its time, until the process has been sampled.
        sampled.get_future().wait();
    });
    burnt.get_future().wait();
    std::optional<latency::ProcessCpu> during =
        latency::ProcessCpuNanoseconds(getpid(), {"cpu-burner", "no-such-thread"});
    sampled.set_value();
    burner.join();
    ASSERT_TRUE(during);
    EXPECT_EQ(before->named[0], 0u);
    // The scheduler brings a running thread's account up to date at its next tick or switch.
    EXPECT_GE(during->named[0], static_cast<uint64_t>(kBurnNs * 2 / 3));
    EXPECT_EQ(during->named[1], 0u);
    EXPECT_GE(during->total, before->total + during->named[0]);
    EXPECT_FALSE(latency::ProcessCpuNanoseconds(-1, {"cpu-burner"}));
}

} // namespace
