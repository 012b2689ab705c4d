#include <hardware/StreamClock.h>

#include <shared/Futex.h>
#include <shared/IdleLatency.h>
#include <kernel/RealTime.h>

#include <time.h>

#include <algorithm>
#include <array>

namespace hardware {

namespace {

// Banks shorter than this leave the clock no room on the interrupt processor.
constexpr uint64_t kShortestSharedBankUs = 100;
// A transfer that ends this close to its deadline waits for it on the processor; an earlier one
// sleeps.
constexpr int64_t kLongestSpinNs = 50'000;
// Banks that the lead before each deadline is taken from, and the room it adds.
constexpr size_t kRecentTransfers = 32;
constexpr int64_t kLeadRoomNs = 2'000;

} // namespace

int64_t MonotonicNanoseconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::optional<uint32_t> SampleRateOfCode(uint32_t rateCode)
{
    static constexpr uint32_t kRates[] = {44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000};
    if (rateCode < std::size(kRates)) {
        return kRates[rateCode];
    }
    return std::nullopt;
}

StreamClock::StreamClock(BankHandler transfer, BankHandler end, StartHandler onStart)
    : transfer_(std::move(transfer)), end_(std::move(end)), onStart_(std::move(onStart))
{
}

StreamClock::~StreamClock()
{
    Stop();
}

bool StreamClock::Start(uint32_t rate, uint32_t frames)
{
    std::lock_guard lock(lock_);
    if (thread_.joinable()) {
        return false;
    }
    stopping_.store(0);
    running_.store(true);
    thread_ = std::thread([this, rate, frames] { Run(rate, frames); });
    return true;
}

void StreamClock::Stop()
{
    std::thread thread;
    {
        std::lock_guard lock(lock_);
        if (!thread_.joinable()) {
            return;
        }
        stopping_.store(1);
        shared::FutexWake(stopping_);
        thread.swap(thread_);
    }
    if (thread.get_id() != std::this_thread::get_id()) {
        thread.join();
    } else {
        thread.detach();
    }
    running_.store(false);
}

void StreamClock::Run(uint32_t rate, uint32_t frames)
{
    TimingConditions conditions;
    conditions.clockRealTime = kernel::PromoteCurrentThread(kernel::RealTimeClass::DeviceClock, kClockThreadName);
    conditions.processRealTime = kernel::RealTimeGranted();
    // Beside the interrupt threads, so that the interrupt reaches its thread on this processor;
    // but a clock of short banks, which costs a timer wake-up each, would crowd them there.
    const bool shortBanks = static_cast<uint64_t>(frames) * 1'000'000 < kShortestSharedBankUs * rate;
    conditions.interruptProcessor = kernel::InterruptProcessor();
    const int processor = shortBanks ? kernel::SpareProcessor() : conditions.interruptProcessor;
    conditions.processor = kernel::BindCurrentThread(processor) ? processor : -1;
    // Held for as long as this thread runs, which is as long as the stream.
    const shared::IdleLatencyRequest shallowIdle;
    conditions.idleLatencyHeld = shallowIdle.Held();
    conditions.idleLatencyError = shallowIdle.Error();
    onStart_(conditions);
    const int64_t start = MonotonicNanoseconds();
    // Deadlines are computed from the start, never from the previous one, so nothing drifts.
    auto deadlineOf = [&](uint64_t bank) {
        return start + static_cast<int64_t>(static_cast<unsigned __int128>(bank) * frames * 1'000'000'000u / rate);
    };
    const int64_t period = static_cast<int64_t>(static_cast<uint64_t>(frames) * 1'000'000'000u / rate);
    // How long before a deadline this thread asks to wake: the median of the recent times
    // from that wake-up to the transfer's end (how late the timer woke it, and the transfer),
    // with room, and never more than a quarter of a half, so that a client keeps nearly two
    // halves to write one. A bank that takes longer raises its interrupt late by what it overran;
    // one that is done early waits out the rest on the processor. Sized by the longest, one bank
    // slowed by a stall would make the following ones spin for tens of microseconds each.
    std::array<int64_t, kRecentTransfers> recent{};
    std::array<int64_t, kRecentTransfers> ranked{};
    int64_t lead = 0;
    uint64_t bank = 0;
    for (;;) {
        const int64_t wakeAt = deadlineOf(bank + 1) - lead;
        if (!SleepUntil(wakeAt)) {
            return;
        }
        const int64_t woke = MonotonicNanoseconds();
        if (int64_t stall = stallMicroseconds_.exchange(0); stall > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(stall));
        }
        // The counter shows the banks that ended by now, however late this thread woke.
        const int64_t started = MonotonicNanoseconds();
        uint64_t elapsed = static_cast<uint64_t>(static_cast<unsigned __int128>(started - start) * rate /
                                                 (static_cast<uint64_t>(frames) * 1'000'000'000u));
        uint64_t ended = std::max(bank + 1, elapsed);
        uint64_t next = ended + skip_.exchange(0);
        ClockTick tick{static_cast<uint32_t>(next - bank), deadlineOf(ended), woke, 0};
        transfer_(tick);
        tick.transferredNs = MonotonicNanoseconds();
        recent[bank % recent.size()] = tick.transferredNs - wakeAt;
        ranked = recent;
        auto median = ranked.begin() + kRecentTransfers / 2;
        std::nth_element(ranked.begin(), median, ranked.end());
        lead = std::min(*median + kLeadRoomNs, period / 4);
        // The half ends at its deadline, not before.
        if (tick.deadlineNs - tick.transferredNs > kLongestSpinNs && !SleepUntil(tick.deadlineNs)) {
            return;
        }
        while (MonotonicNanoseconds() < tick.deadlineNs) {}
        end_(tick);
        bank = next;
    }
}

bool StreamClock::SleepUntil(int64_t deadlineNs)
{
    const timespec wakeAt{static_cast<time_t>(deadlineNs / 1'000'000'000),
                          static_cast<long>(deadlineNs % 1'000'000'000)};
    // An absolute deadline on the stop word: no lock to take again on waking, nothing that drifts.
    while (stopping_.load() == 0 && shared::FutexWait(stopping_, 0, &wakeAt)) {}
    return stopping_.load() == 0;
}

} // namespace hardware
