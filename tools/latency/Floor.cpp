#include "Floor.h"

#include "Clocks.h"
#include "ThreadPriority.h"

#include <shared/DeviceInterrupts.h>
#include <shared/Futex.h>
#include <shared/IdleLatency.h>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

namespace latency {

namespace {

// The chain's tick asks to wake this much before its deadline beyond its timer's usual lateness
// (the median of the last kRecentWakes), and waits out the rest on the processor, as the
// device's clock does; never more than a quarter of a period.
constexpr size_t kRecentWakes = 32;
constexpr int64_t kLeadRoomNs = 2'000;

timespec At(int64_t ns)
{
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Binds the calling thread to `processor`, or keeps it off the processors of `avoid`; says where
// it runs, as the output shows it.
std::string Place(int processor, const std::vector<int> &avoid)
{
    if (processor >= 0 && BindThisThread(processor)) {
        return "processor " + std::to_string(processor);
    }
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
        return "any";
    }
    std::string text;
    for (int other : avoid) {
        if (other >= 0 && CPU_ISSET(other, &allowed)) {
            CPU_CLR(other, &allowed);
            text += (text.empty() ? "any but " : ", ") + std::to_string(other);
        }
    }
    if (text.empty() || CPU_COUNT(&allowed) == 0 ||
        pthread_setaffinity_np(pthread_self(), sizeof(allowed), &allowed) != 0) {
        return "any";
    }
    return text;
}

// Processors this process may use that none of `taken` is, the quietest first.
std::vector<int> FreeProcessors(const std::vector<int> &taken)
{
    std::vector<int> free;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
        return free;
    }
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (CPU_ISSET(cpu, &allowed) && std::find(taken.begin(), taken.end(), cpu) == taken.end()) {
            free.push_back(cpu);
        }
    }
    // Off the processors the machine's devices interrupt, as the stream's threads are.
    return shared::QuietestFirst(std::move(free), shared::DeviceInterrupts());
}

// The floors on processors of their own, the chain laid out as the stream's threads are (its
// tick beside its hops while the device's clock shares the interrupt processor); with too few
// processors, anywhere but the stream's.
std::pair<FloorPlacement, FloorPlacement> PlaceFloors(const hardware::TimingConditions &chain, int client)
{
    std::vector<int> taken{chain.processor, chain.interruptProcessor, client};
    const bool sharedClock = chain.processor >= 0 && chain.processor == chain.interruptProcessor;
    std::vector<int> free = FreeProcessors(taken);
    FloorPlacement timer{-1, -1, taken};
    FloorPlacement hops{-1, -1, taken};
    if (free.size() >= (sharedClock ? 2u : 3u)) {
        timer.processor = free[0];
        hops.processor = free[1];
        hops.chainProcessor = sharedClock ? free[1] : free[2];
    }
    return {timer, hops};
}

} // namespace

DeadlineGrid DeadlineGrid::Through(uint32_t rate, uint32_t frames, uint64_t index, int64_t deadlineNs)
{
    DeadlineGrid grid{0, rate, frames};
    grid.start = deadlineNs - grid.Deadline(index);
    return grid;
}

int64_t DeadlineGrid::Deadline(uint64_t n) const
{
    return start + static_cast<int64_t>(static_cast<unsigned __int128>(n) * frames * 1'000'000'000u / rate);
}

uint64_t DeadlineGrid::LastBy(int64_t ns) const
{
    if (ns < start) {
        return 0;
    }
    // The largest n with Deadline(n) <= ns, under the same rounding down.
    return static_cast<uint64_t>((static_cast<unsigned __int128>(ns - start + 1) * rate - 1) /
                                 (static_cast<uint64_t>(frames) * 1'000'000'000u));
}

void DeadlineSamples::Served(const DeadlineGrid &grid, uint64_t first, uint64_t last, int64_t wokeNs)
{
    const int64_t period = grid.Period();
    for (uint64_t n = first; n <= last; ++n) {
        const int64_t latency = wokeNs - grid.Deadline(n);
        late_ += latency > period ? 1 : 0;
        if (count_ < samples_.size()) {
            samples_[count_++] = latency;
        } else {
            ++dropped_;
        }
    }
}

std::vector<int64_t> DeadlineSamples::Take()
{
    samples_.resize(count_);
    return std::move(samples_);
}

TimerFloor::TimerFloor(const DeadlineGrid &grid, uint64_t expectedPeriods, FloorPlacement placement) : grid_(grid)
{
    samples_.Reserve(expectedPeriods + expectedPeriods / 8 + 64);
    thread_ = std::thread([this, placement = std::move(placement)] { Run(placement); });
}

TimerFloor::~TimerFloor()
{
    Stop();
}

FloorResult TimerFloor::Stop()
{
    stopping_.store(1);
    if (thread_.joinable()) {
        thread_.join();
        result_.periods = samples_.Count();
        result_.latePeriods = samples_.Late();
        result_.latencies = samples_.Take();
        result_.ran = true;
    }
    return result_;
}

void TimerFloor::Run(const FloorPlacement &placement)
{
    FloorResult &result = result_;
    result.realTime = PromoteThisThread(kClockPriority, "vexlo-floor", result.realTimeRefusal);
    result.placement = Place(placement.processor, placement.avoid);
    result.ownProcessors = placement.processor >= 0 && result.placement.rfind("processor", 0) == 0;
    const shared::IdleLatencyRequest shallowIdle;
    result.idleLatencyHeld = shallowIdle.Held();
    const int64_t start = Now();
    const int64_t cpuAtStart = ThreadCpu();
    uint64_t n = grid_.LastBy(start) + 1;
    while (stopping_.load(std::memory_order_relaxed) == 0) {
        const timespec at = At(grid_.Deadline(n));
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {}
        const int64_t woke = Now();
        const uint64_t last = std::max(n, grid_.LastBy(woke));
        samples_.Served(grid_, n, last, woke);
        n = last + 1;
    }
    const int64_t ran = Now() - start;
    result.cpu = ran > 0 ? static_cast<double>(ThreadCpu() - cpuAtStart) / static_cast<double>(ran) : 0;
}

ChainFloor::ChainFloor(const DeadlineGrid &grid, uint64_t expectedPeriods, FloorPlacement placement)
    : grid_(grid), eventFd_(::eventfd(0, EFD_CLOEXEC)), ranFrom_(Now())
{
    samples_.Reserve(expectedPeriods + expectedPeriods / 8 + 64);
    if (eventFd_ < 0) {
        return;
    }
    client_ = std::thread([this, placement] { Client(placement); });
    interrupt_ = std::thread([this, placement] { Interrupt(placement); });
    tick_ = std::thread([this, placement] { Tick(placement); });
}

ChainFloor::~ChainFloor()
{
    Stop();
    if (eventFd_ >= 0) {
        ::close(eventFd_);
    }
}

FloorResult ChainFloor::Stop()
{
    stopping_.store(1);
    shared::FutexWake(stopping_);
    if (!tick_.joinable()) {
        return result_;
    }
    tick_.join();
    interrupt_.join();
    client_.join();
    const int64_t ran = Now() - ranFrom_;
    result_.cpu = ran > 0 ? static_cast<double>(cpu_[0] + cpu_[1] + cpu_[2]) / static_cast<double>(ran) : 0;
    result_.realTime = realTime_[0] && realTime_[1] && realTime_[2];
    for (const std::string &refusal : refusal_) {
        result_.realTimeRefusal = result_.realTimeRefusal.empty() ? refusal : result_.realTimeRefusal;
    }
    result_.idleLatencyHeld = idleHeld_;
    result_.placement = "tick on " + result_.placement + ", interrupt and client threads on " + chainPlacement_;
    result_.periods = samples_.Count();
    result_.latePeriods = samples_.Late();
    result_.latencies = samples_.Take();
    result_.ran = true;
    return result_;
}

void ChainFloor::Tick(const FloorPlacement &placement)
{
    realTime_[0] = PromoteThisThread(kClockPriority, "vexlo-chain-tick", refusal_[0]);
    const std::string where = Place(placement.processor, placement.avoid);
    const shared::IdleLatencyRequest shallowIdle;
    idleHeld_ = shallowIdle.Held();
    const int64_t cpuAtStart = ThreadCpu();
    const int64_t period = grid_.Period();
    std::array<int64_t, kRecentWakes> recent{};
    std::array<int64_t, kRecentWakes> ranked{};
    int64_t lead = 0;
    uint64_t n = grid_.LastBy(Now()) + 1;
    for (uint64_t tick = 0;; ++tick) {
        const int64_t wakeAt = grid_.Deadline(n) - lead;
        const timespec at = At(wakeAt);
        while (stopping_.load() == 0 && shared::FutexWait(stopping_, 0, &at)) {}
        if (stopping_.load() != 0) {
            break;
        }
        recent[tick % recent.size()] = Now() - wakeAt;
        ranked = recent;
        auto median = ranked.begin() + kRecentWakes / 2;
        std::nth_element(ranked.begin(), median, ranked.end());
        lead = std::min(*median + kLeadRoomNs, period / 4);
        const int64_t deadline = grid_.Deadline(n);
        while (Now() < deadline) {}
        const uint64_t last = std::max(n, grid_.LastBy(Now()));
        lastDeadline_.store(last, std::memory_order_release);
        raised_.fetch_add(1, std::memory_order_release);
        shared::FutexWake(raised_, 1);
        n = last + 1;
    }
    cpu_[0] = ThreadCpu() - cpuAtStart;
    result_.placement = where;
    ended_.store(true);
    raised_.fetch_add(1);
    shared::FutexWake(raised_, 1);
}

void ChainFloor::Interrupt(const FloorPlacement &placement)
{
    realTime_[1] = PromoteThisThread(kInterruptPriority, "vexlo-chain-irq", refusal_[1]);
    const std::string where = Place(placement.chainProcessor, placement.avoid);
    const int64_t cpuAtStart = ThreadCpu();
    uint32_t seen = 0;
    for (;;) {
        while (raised_.load(std::memory_order_acquire) == seen) {
            shared::FutexWait(raised_, seen, nullptr);
        }
        seen = raised_.load(std::memory_order_acquire);
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(eventFd_, &one, sizeof(one));
        if (ended_.load()) {
            break;
        }
    }
    cpu_[1] = ThreadCpu() - cpuAtStart;
    result_.ownProcessors =
        placement.processor >= 0 && placement.chainProcessor >= 0 && where.rfind("processor", 0) == 0;
    chainPlacement_ = where;
}

void ChainFloor::Client(const FloorPlacement &placement)
{
    realTime_[2] = PromoteThisThread(kStreamingPriority, "vexlo-chain-client", refusal_[2]);
    Place(placement.chainProcessor, placement.avoid);
    const int64_t cpuAtStart = ThreadCpu();
    pollfd event{eventFd_, POLLIN, 0};
    bool started = false;
    uint64_t next = 0;
    for (;;) {
        ::ppoll(&event, 1, nullptr, nullptr);
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(eventFd_, &count, sizeof(count));
        const int64_t woke = Now();
        if (ended_.load()) {
            break;
        }
        // A tick may have come since the one that woke this thread; it serves none after its wake-up.
        const uint64_t last = std::min(lastDeadline_.load(std::memory_order_acquire), grid_.LastBy(woke));
        if (!started) {
            next = last;
            started = true;
        }
        if (last >= next) {
            samples_.Served(grid_, next, last, woke);
            next = last + 1;
        }
    }
    cpu_[2] = ThreadCpu() - cpuAtStart;
}

FloorsBeside::FloorsBeside(const DeadlineGrid &grid, uint64_t expectedPeriods, const hardware::TimingConditions &stream,
                           int clientProcessor)
    : places_(PlaceFloors(stream, clientProcessor)), timer_(grid, expectedPeriods, places_.first),
      chain_(grid, expectedPeriods, places_.second)
{
}

void FloorsBeside::Stop(FloorResult &timer, FloorResult &chain)
{
    timer = timer_.Stop();
    chain = chain_.Stop();
}

} // namespace latency
