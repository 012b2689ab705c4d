#include "WaitUntil.h"

#include <hardware/SimulatedDevice.h>
#include <hardware/TimingPage.h>

#include <VexloRegisters.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using hardware::BankTiming;
using hardware::TimingConditions;
using hardware::TimingPage;

// Fields that follow from the sequence number, so that a torn copy shows.
void RecordDerived(TimingPage &page, uint64_t sequence)
{
    page.Record(static_cast<uint32_t>(sequence & 0xFF), static_cast<uint32_t>(sequence % 3 + 1), sequence * 3,
                static_cast<int64_t>(sequence * 7), static_cast<int64_t>(sequence * 11),
                static_cast<int64_t>(sequence * 12), static_cast<int64_t>(sequence * 13));
}

bool Derived(const BankTiming &timing)
{
    const uint64_t s = timing.sequence;
    return timing.counter == (s & 0xFF) && timing.advanced == s % 3 + 1 && timing.bankIndex == s * 3 &&
           timing.deadlineNs == static_cast<int64_t>(s * 7) && timing.wokeNs == static_cast<int64_t>(s * 11) &&
           timing.transferredNs == static_cast<int64_t>(s * 12) && timing.raisedNs == static_cast<int64_t>(s * 13);
}

TEST(TimingPage, ReadsBackEachRecordedBankByItsSequence)
{
    auto page = std::make_unique<TimingPage>();
    EXPECT_TRUE(page->Valid());
    EXPECT_EQ(page->LastSequence(), 0u);
    page->StreamStarted(48000, 32);
    for (uint64_t sequence = 1; sequence <= 3; ++sequence) {
        RecordDerived(*page, sequence);
    }
    EXPECT_EQ(page->LastSequence(), 3u);
    for (uint64_t sequence = 1; sequence <= 3; ++sequence) {
        BankTiming timing{};
        ASSERT_TRUE(page->Read(sequence, timing)) << sequence;
        EXPECT_EQ(timing.sequence, sequence);
        EXPECT_EQ(timing.stream, 1u);
        EXPECT_TRUE(Derived(timing)) << sequence;
    }
    BankTiming timing{};
    EXPECT_FALSE(page->Read(0, timing)) << "no entry has sequence 0";
    EXPECT_FALSE(page->Read(4, timing)) << "not written yet";
}

TEST(TimingPage, ForgetsEntriesTheRingHasOverwritten)
{
    auto page = std::make_unique<TimingPage>();
    const uint64_t written = TimingPage::kEntries + 5;
    for (uint64_t sequence = 1; sequence <= written; ++sequence) {
        RecordDerived(*page, sequence);
    }
    BankTiming timing{};
    EXPECT_FALSE(page->Read(5, timing));
    EXPECT_FALSE(page->Read(written - TimingPage::kEntries, timing));
    ASSERT_TRUE(page->Read(written - TimingPage::kEntries + 1, timing));
    EXPECT_TRUE(Derived(timing));
}

TEST(TimingPage, CountsStreamsAndKeepsEachOnesConditions)
{
    auto page = std::make_unique<TimingPage>();
    EXPECT_EQ(page->Stream().stream, 0u);
    const TimingConditions cases[] = {
        {true, true, true, 0, 15, 15},
        {true, false, false, EACCES, 14, 15},
        {false, false, false, ENOENT, -1, -1},
    };
    uint32_t stream = 0;
    for (const TimingConditions &conditions : cases) {
        page->StreamStarted(96000, 64 << stream);
        ++stream;
        EXPECT_FALSE(page->Stream().conditions.clockRealTime) << "a new stream starts with none known";
        page->StreamConditions(conditions);
        hardware::TimingStream seen = page->Stream();
        EXPECT_EQ(seen.stream, stream);
        EXPECT_EQ(seen.rate, 96000u);
        EXPECT_EQ(seen.frames, 64u << (stream - 1));
        EXPECT_EQ(seen.conditions.clockRealTime, conditions.clockRealTime);
        EXPECT_EQ(seen.conditions.processRealTime, conditions.processRealTime);
        EXPECT_EQ(seen.conditions.idleLatencyHeld, conditions.idleLatencyHeld);
        EXPECT_EQ(seen.conditions.idleLatencyError, conditions.idleLatencyError);
        EXPECT_EQ(seen.conditions.processor, conditions.processor);
        EXPECT_EQ(seen.conditions.interruptProcessor, conditions.interruptProcessor);
        RecordDerived(*page, page->LastSequence() + 1);
        BankTiming timing{};
        ASSERT_TRUE(page->Read(page->LastSequence(), timing));
        EXPECT_EQ(timing.stream, stream) << "an entry names the stream it belongs to";
    }
}

// The writer laps the reader many times over; every copy the reader accepts must be whole.
TEST(TimingPage, AReaderNeverAcceptsATornEntry)
{
    auto page = std::make_unique<TimingPage>();
    // The writer goes on until the reader has checked enough copies (or, on a machine too busy
    // to let both run, a few seconds have passed), so neither can finish before the other starts.
    constexpr uint64_t kEnoughCopies = 20000;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (uint64_t sequence = 1; !stop.load(std::memory_order_relaxed); ++sequence) {
            RecordDerived(*page, sequence);
        }
    });
    uint64_t accepted = 0;
    uint64_t torn = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (accepted < kEnoughCopies && std::chrono::steady_clock::now() < giveUp) {
        // The oldest entries are the ones the writer overwrites next.
        const uint64_t last = page->LastSequence();
        for (uint64_t ahead = 1; ahead <= 4 && last > TimingPage::kEntries; ++ahead) {
            BankTiming timing{};
            if (page->Read(last - TimingPage::kEntries + ahead, timing)) {
                ++accepted;
                torn += Derived(timing) ? 0 : 1;
            }
        }
    }
    stop.store(true);
    writer.join();
    EXPECT_EQ(torn, 0u) << "of " << accepted << " copies accepted";
    EXPECT_GT(accepted, 0u);
}

// Notes, as each interrupt arrives, what the page says about the bank it is for.
class PageCheckingLine final : public kernel::InterruptLine {
public:
    PageCheckingLine(const TimingPage &page, const hardware::SimulatedDevice &device) : page_(page), device_(device) {}

    void Raise() override
    {
        BankTiming timing{};
        bool found = page_.Read(page_.LastSequence(), timing);
        std::lock_guard hold(lock_);
        raised_.push_back(found && timing.counter == device_.BankCounter() ? timing : BankTiming{});
    }

    std::vector<BankTiming> Raised()
    {
        std::lock_guard hold(lock_);
        return raised_;
    }

private:
    const TimingPage &page_;
    const hardware::SimulatedDevice &device_;
    std::mutex lock_;
    std::vector<BankTiming> raised_;
};

TEST(DeviceTimingPage, EachHalfSteppedByHandIsInThePageBeforeItsInterrupt)
{
    hardware::DeviceDescription description = hardware::DefaultDeviceDescription();
    description.manualClock = true;
    hardware::SimulatedDevice device(description);
    auto page = std::make_unique<TimingPage>();
    device.AttachTimingPage(page.get());
    PageCheckingLine line(*page, device);
    device.ConnectInterruptLine(&line);
    for (int i = 0; i < 3; ++i) {
        device.StepBank();
    }
    device.ConnectInterruptLine(nullptr);
    std::vector<BankTiming> raised = line.Raised();
    ASSERT_EQ(raised.size(), 3u);
    for (uint64_t i = 0; i < raised.size(); ++i) {
        EXPECT_EQ(raised[i].sequence, i + 1) << "entry " << i << " was missing or named another counter";
        EXPECT_EQ(raised[i].counter, i + 1);
        EXPECT_EQ(raised[i].advanced, 1u);
        EXPECT_EQ(raised[i].bankIndex, i + 1);
        EXPECT_LE(raised[i].wokeNs, raised[i].transferredNs);
        EXPECT_LE(raised[i].transferredNs, raised[i].raisedNs);
    }
}

TEST(DeviceTimingPage, TheRunningClockPublishesItsDeadlinesOnOneGrid)
{
    hardware::SimulatedDevice device;
    auto page = std::make_unique<TimingPage>();
    device.AttachTimingPage(page.get());
    auto write = [&](uint32_t offset, uint32_t value) { device.WriteRegister(KRM_REGION_CONFIG, offset, &value, 4); };
    write(KRM_CFG_SAMPLE_RATE, 1); // 48 kHz
    write(KRM_CFG_BUFFER_SIZE, 4); // 32 frames: a bank every 667 us
    write(KRM_CFG_CONTROL, KRM_CFG_CONTROL_STREAM_ENABLE);
    const bool enough = WaitUntil([&] { return page->LastSequence() >= 40; });
    write(KRM_CFG_CONTROL, 0);
    ASSERT_TRUE(enough) << "the clock published " << page->LastSequence() << " banks";

    hardware::TimingStream stream = page->Stream();
    EXPECT_EQ(stream.stream, 1u);
    EXPECT_EQ(stream.rate, 48000u);
    EXPECT_EQ(stream.frames, 32u);
    BankTiming first{};
    ASSERT_TRUE(page->Read(1, first));
    BankTiming previous = first;
    for (uint64_t sequence = 2; sequence <= 40; ++sequence) {
        BankTiming timing{};
        ASSERT_TRUE(page->Read(sequence, timing));
        EXPECT_EQ(timing.bankIndex, previous.bankIndex + timing.advanced) << sequence;
        EXPECT_EQ(timing.counter, (previous.counter + timing.advanced) & 0xFF) << sequence;
        // Every deadline lies on the grid that starts with the stream: whole banks of 32 frames.
        const int64_t sinceFirst = timing.deadlineNs - first.deadlineNs;
        const int64_t expected =
            static_cast<int64_t>((timing.bankIndex - first.bankIndex) * 32 * 1'000'000'000ull / 48000);
        EXPECT_LE(std::abs(sinceFirst - expected), 1) << sequence;
        EXPECT_GE(timing.raisedNs, timing.deadlineNs) << "an interrupt came before its half ended";
        EXPECT_LE(timing.wokeNs, timing.transferredNs);
        EXPECT_LE(timing.transferredNs, timing.raisedNs);
        previous = timing;
    }
}

} // namespace
