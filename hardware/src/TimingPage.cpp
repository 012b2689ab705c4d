#include <hardware/TimingPage.h>

namespace hardware {

namespace {

constexpr uint32_t kClockRealTime = 1;
constexpr uint32_t kProcessRealTime = 2;
constexpr uint32_t kIdleLatencyHeld = 4;

} // namespace

TimingPage::TimingPage() : magic_(kMagic), version_(kVersion)
{
}

bool TimingPage::Valid() const
{
    return magic_ == kMagic && version_ == kVersion;
}

void TimingPage::StreamStarted(uint32_t rate, uint32_t frames)
{
    rate_.store(rate, std::memory_order_relaxed);
    frames_.store(frames, std::memory_order_relaxed);
    conditionFlags_.store(0, std::memory_order_relaxed);
    idleLatencyError_.store(0, std::memory_order_relaxed);
    processor_.store(-1, std::memory_order_relaxed);
    interruptProcessor_.store(-1, std::memory_order_relaxed);
    stream_.fetch_add(1, std::memory_order_release);
}

void TimingPage::StreamConditions(const TimingConditions &conditions)
{
    uint32_t flags = (conditions.clockRealTime ? kClockRealTime : 0) |
                     (conditions.processRealTime ? kProcessRealTime : 0) |
                     (conditions.idleLatencyHeld ? kIdleLatencyHeld : 0);
    idleLatencyError_.store(conditions.idleLatencyError, std::memory_order_relaxed);
    processor_.store(conditions.processor, std::memory_order_relaxed);
    interruptProcessor_.store(conditions.interruptProcessor, std::memory_order_relaxed);
    conditionFlags_.store(flags, std::memory_order_release);
}

void TimingPage::Record(uint32_t counter, uint32_t advanced, uint64_t bankIndex, int64_t deadlineNs, int64_t wokeNs,
                        int64_t transferredNs, int64_t raisedNs)
{
    const uint64_t sequence = lastSequence_.load(std::memory_order_relaxed) + 1;
    Entry &entry = entries_[sequence % kEntries];
    entry.sequence.store(0, std::memory_order_relaxed);
    // Readers that copy the fields from here on see the cleared number when they check again.
    std::atomic_thread_fence(std::memory_order_release);
    entry.stream.store(stream_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    entry.counter.store(counter, std::memory_order_relaxed);
    entry.advanced.store(advanced, std::memory_order_relaxed);
    entry.bankIndex.store(bankIndex, std::memory_order_relaxed);
    entry.deadlineNs.store(deadlineNs, std::memory_order_relaxed);
    entry.wokeNs.store(wokeNs, std::memory_order_relaxed);
    entry.transferredNs.store(transferredNs, std::memory_order_relaxed);
    entry.raisedNs.store(raisedNs, std::memory_order_relaxed);
    entry.sequence.store(sequence, std::memory_order_release);
    lastSequence_.store(sequence, std::memory_order_release);
}

bool TimingPage::Read(uint64_t sequence, BankTiming &timing) const
{
    if (sequence == 0) {
        return false;
    }
    const Entry &entry = entries_[sequence % kEntries];
    if (entry.sequence.load(std::memory_order_acquire) != sequence) {
        return false;
    }
    timing.sequence = sequence;
    timing.stream = entry.stream.load(std::memory_order_relaxed);
    timing.counter = entry.counter.load(std::memory_order_relaxed);
    timing.advanced = entry.advanced.load(std::memory_order_relaxed);
    timing.bankIndex = entry.bankIndex.load(std::memory_order_relaxed);
    timing.deadlineNs = entry.deadlineNs.load(std::memory_order_relaxed);
    timing.wokeNs = entry.wokeNs.load(std::memory_order_relaxed);
    timing.transferredNs = entry.transferredNs.load(std::memory_order_relaxed);
    timing.raisedNs = entry.raisedNs.load(std::memory_order_relaxed);
    // The copy counts only if the writer did not start on this entry meanwhile.
    std::atomic_thread_fence(std::memory_order_acquire);
    return entry.sequence.load(std::memory_order_relaxed) == sequence;
}

TimingStream TimingPage::Stream() const
{
    TimingStream stream{};
    stream.stream = stream_.load(std::memory_order_acquire);
    stream.rate = rate_.load(std::memory_order_relaxed);
    stream.frames = frames_.load(std::memory_order_relaxed);
    uint32_t flags = conditionFlags_.load(std::memory_order_acquire);
    stream.conditions.clockRealTime = (flags & kClockRealTime) != 0;
    stream.conditions.processRealTime = (flags & kProcessRealTime) != 0;
    stream.conditions.idleLatencyHeld = (flags & kIdleLatencyHeld) != 0;
    stream.conditions.idleLatencyError = idleLatencyError_.load(std::memory_order_relaxed);
    stream.conditions.processor = processor_.load(std::memory_order_relaxed);
    stream.conditions.interruptProcessor = interruptProcessor_.load(std::memory_order_relaxed);
    return stream;
}

} // namespace hardware
