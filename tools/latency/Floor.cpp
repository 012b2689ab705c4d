#include "Floor.h"

#include "Clocks.h"
#include "ThreadPriority.h"

#include <shared/IdleLatency.h>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>

namespace latency {

namespace {

// The processors of `avoid` that the thread now stays off; none when that would leave it none.
std::vector<int> Avoid(const std::vector<int> &avoid)
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
        return {};
    }
    std::vector<int> avoided;
    for (int processor : avoid) {
        if (processor >= 0 && CPU_ISSET(processor, &allowed)) {
            CPU_CLR(processor, &allowed);
            avoided.push_back(processor);
        }
    }
    if (avoided.empty() || CPU_COUNT(&allowed) == 0 ||
        pthread_setaffinity_np(pthread_self(), sizeof(allowed), &allowed) != 0) {
        return {};
    }
    return avoided;
}

} // namespace

Floor::Floor(uint32_t rate, uint32_t frames, uint64_t expectedPeriods, FloorPlacement placement)
{
    result_.rate = rate;
    result_.frames = frames;
    result_.latencies.reserve(expectedPeriods + expectedPeriods / 8 + 64);
    thread_ = std::thread([this, placement = std::move(placement)] { Run(placement); });
}

Floor::~Floor()
{
    Stop();
}

FloorResult Floor::Stop()
{
    stopping_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
    return result_;
}

void Floor::Run(const FloorPlacement &placement)
{
    FloorResult &result = result_;
    result.realTime = PromoteThisThread(kClockPriority, "vexlo-floor", result.realTimeRefusal);
    if (placement.processor >= 0 && BindThisThread(placement.processor)) {
        result.processor = placement.processor;
    } else {
        result.avoided = Avoid(placement.avoid);
    }
    const shared::IdleLatencyRequest shallowIdle;
    result.idleLatencyHeld = shallowIdle.Held();
    result.idleLatencyError = shallowIdle.Error();
    const uint64_t step = static_cast<uint64_t>(result.frames) * 1'000'000'000u;
    const int64_t period = static_cast<int64_t>(step / result.rate);
    // Half a period away from the stream's deadlines, which this processor serves too.
    const int64_t start = Now() + (result.processor >= 0 ? period / 2 : 0);
    // The same arithmetic as the device's clock: every deadline from the start, nothing drifts.
    auto deadlineOf = [&](uint64_t n) {
        return start + static_cast<int64_t>(static_cast<unsigned __int128>(n) * step / result.rate);
    };
    const int64_t cpuAtStart = ThreadCpu();
    uint64_t n = 0;
    while (!stopping_.load(std::memory_order_relaxed)) {
        const int64_t deadline = deadlineOf(n + 1);
        const timespec at{static_cast<time_t>(deadline / 1'000'000'000), static_cast<long>(deadline % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
        }
        const int64_t woke = Now();
        result.latencies.push_back(woke - deadline);
        if (woke - deadline > period) {
            ++result.lateWakes;
        }
        const uint64_t elapsed = static_cast<uint64_t>(static_cast<unsigned __int128>(woke - start) * result.rate / step);
        n = std::max(n + 1, elapsed);
    }
    result.periods = n;
    const int64_t ran = Now() - start;
    result.cpu = ran > 0 ? static_cast<double>(ThreadCpu() - cpuAtStart) / static_cast<double>(ran) : 0;
}

} // namespace latency
