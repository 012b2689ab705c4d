#include "MessageClient.h"

#include <Driver.h>
#include <VexloRegisters.h>
#include <kernel/Timers.h>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Polling { None, Slow, Fast, Both };

class MessagePolling : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(world.Start(), STATUS_SUCCESS); }

    // The device's two timers, told apart by their periods.
    kernel::TimerState Timer(ULONG period)
    {
        for (const kernel::TimerState &timer : kernel::DeviceTimers(world.node->Device())) {
            if (timer.period == period) {
                return timer;
            }
        }
        ADD_FAILURE() << "no timer of " << period << " ms";
        return {};
    }

    Polling Queued()
    {
        bool slow = Timer(500).queued;
        bool fast = Timer(2).queued;
        return slow && fast ? Polling::Both : slow ? Polling::Slow : fast ? Polling::Fast : Polling::None;
    }

    bool BecomesQueued(Polling polling, std::chrono::milliseconds limit = 5000ms)
    {
        return WaitUntil([&] { return Queued() == polling; }, limit);
    }

    size_t StatusReads() { return MailboxReads(world, KRM_MBOX_RX_STATUS).size(); }

    PDEVICE_CONTEXT Context() { return DeviceGetContext(world.node->Device()); }

    DriverWorld world;
};

TEST_F(MessagePolling, TheTimersAreAFastHighResolutionOneAndASlowOne)
{
    kernel::TimerState fast = Timer(2);
    EXPECT_TRUE(fast.highResolution);
    EXPECT_EQ(fast.tolerableDelay, 0u);
    kernel::TimerState slow = Timer(500);
    EXPECT_FALSE(slow.highResolution);
    EXPECT_EQ(slow.tolerableDelay, 100u);
}

TEST_F(MessagePolling, NoTimerRunsAndNothingIsPolledWhileNoHandleIsOpen)
{
    EXPECT_EQ(Queued(), Polling::None);
    world.device.Log().Clear();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(StatusReads(), 0u);

    auto first = std::make_unique<MessageClient>(world);
    EXPECT_EQ(Queued(), Polling::Fast) << "the first handle starts fast polling";
    EXPECT_TRUE(WaitUntil([&] { return StatusReads() > 0; }));
    auto second = std::make_unique<MessageClient>(world);
    first.reset();
    EXPECT_EQ(Queued(), Polling::Fast);
    second.reset();
    EXPECT_EQ(Queued(), Polling::None) << "the last handle stops polling";
}

TEST_F(MessagePolling, PollingSlowsAfterASecondOfSilenceAndSpeedsUpWithTraffic)
{
    MessageClient client(world);
    // Taken before the request, so that a test thread that is slow to run again cannot make the
    // second of silence look shorter than it was.
    auto opened = Clock::now();
    client.SetReceive(true);
    ASSERT_TRUE(BecomesQueued(Polling::Slow));
    EXPECT_GE(Clock::now() - opened, 950ms);

    client.Read();
    EXPECT_EQ(Queued(), Polling::Fast) << "a read polls fast at once";
    ASSERT_TRUE(BecomesQueued(Polling::Slow));

    client.Send(MessageRecord(0, 5, 0));
    EXPECT_EQ(Queued(), Polling::Fast) << "so does a send";
    ASSERT_TRUE(BecomesQueued(Polling::Slow));

    // A slow poll that releases a message brings fast polling back.
    world.device.Mailbox().SendBroadcast(5);
    EXPECT_TRUE(BecomesQueued(Polling::Fast, 2000ms));
    EXPECT_EQ(client.Read().size(), 1u);
}

TEST_F(MessagePolling, SurpriseRemovalEndsTheThreadAndTheReadingAndWritesNothing)
{
    MessageClient client(world);
    client.SetReceive(true);
    ASSERT_EQ(client.Open().information, 1u);
    EXPECT_EQ(Queued(), Polling::Fast);

    world.node->SurpriseRemove();
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    EXPECT_TRUE(WaitUntil([&] {
        return KeWaitForSingleObject(Context()->MessageThread, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS;
    })) << "the thread ended";

    world.device.Log().Clear();
    world.device.Mailbox().SendBroadcast(5);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(StatusReads(), 0u);
    EXPECT_EQ(world.device.Mailbox().PendingCount(), 1u);
    EXPECT_EQ(client.Ioctl(IOCTL_READ_MESSAGES, nullptr, 0, nullptr, 0).status, STATUS_DELETE_PENDING);

    client.Close();
    EXPECT_TRUE(world.device.Log().Writes().empty()) << "the open connection is not closed with a removed device";
    EXPECT_EQ(Queued(), Polling::None);
}

TEST_F(MessagePolling, AStoppedDeviceServesTheChannelAgainOnceStarted)
{
    MessageClient client(world);
    client.SetReceive(true);
    auto wait = client.Wait();
    EXPECT_EQ(wait.wait_for(20ms), std::future_status::timeout);

    ASSERT_EQ(world.node->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(Context()->MessageThread, nullptr) << "release hardware ended the thread";
    ASSERT_EQ(world.node->Start(), STATUS_SUCCESS);
    EXPECT_NE(Context()->MessageThread, nullptr);

    world.device.Mailbox().SendBroadcast(5, {42});
    WaitResult result = Completed(wait);
    EXPECT_EQ(result.result.status, STATUS_SUCCESS);
    ASSERT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(result.messages[0].message.bytes[sizeof(MESSAGE_HEADER)], 42);
    EXPECT_EQ(client.Open().information, 1u) << "open replies reach the handle again";
}

} // namespace
