#include "Floor.h"

#include "ThreadPriority.h"

#include <shared/IdleLatency.h>

#include <time.h>

#include <algorithm>
#include <thread>

namespace latency {

namespace {

int64_t Now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void Run(FloorResult &result, std::chrono::milliseconds duration)
{
    result.realTime = PromoteThisThread(kClockPriority, "vexlo-floor", result.realTimeRefusal);
    const shared::IdleLatencyRequest shallowIdle;
    result.idleLatencyHeld = shallowIdle.Held();
    result.idleLatencyError = shallowIdle.Error();
    const uint64_t step = static_cast<uint64_t>(result.frames) * 1'000'000'000u;
    const uint64_t periods = static_cast<uint64_t>(duration.count()) * result.rate / 1000 / result.frames;
    result.latencies.reserve(periods);
    const int64_t period = static_cast<int64_t>(step / result.rate);
    const int64_t start = Now();
    // The same arithmetic as the device's clock: every deadline from the start, nothing drifts.
    auto deadlineOf = [&](uint64_t n) { return start + static_cast<int64_t>(static_cast<unsigned __int128>(n) * step / result.rate); };
    uint64_t n = 0;
    while (n < periods) {
        const int64_t deadline = deadlineOf(n + 1);
        timespec at{static_cast<time_t>(deadline / 1'000'000'000), static_cast<long>(deadline % 1'000'000'000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
        }
        const int64_t woke = Now();
        result.latencies.push_back(woke - deadline);
        if (woke - deadline > period) {
            ++result.lateWakes;
        }
        const uint64_t elapsed =
            static_cast<uint64_t>(static_cast<unsigned __int128>(woke - start) * result.rate / step);
        n = std::max(n + 1, elapsed);
    }
    result.periods = n;
}

} // namespace

FloorResult MeasureFloor(uint32_t rate, uint32_t frames, std::chrono::milliseconds duration)
{
    FloorResult result;
    result.rate = rate;
    result.frames = frames;
    std::thread thread([&] { Run(result, duration); });
    thread.join();
    return result;
}

} // namespace latency
