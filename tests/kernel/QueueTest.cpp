#include "TestDevice.h"
#include "WaitUntil.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace std::chrono_literals;

// The test device with a manual queue beside its default queue, which forwards every request
// it is handed to the manual one.
class ManualQueues : public ::testing::Test {
protected:
    void SetUp() override
    {
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
        config.PowerManaged = WdfTrue;
        ASSERT_EQ(WdfIoQueueCreate(device.Device(), &config, WDF_NO_OBJECT_ATTRIBUTES, &manual), STATUS_SUCCESS);
        device.OnDeviceControl([this](WDFQUEUE, WDFREQUEST request) {
            NTSTATUS status = WdfRequestForwardToIoQueue(request, manual);
            if (!NT_SUCCESS(status)) {
                WdfRequestComplete(request, status);
                return;
            }
            ++forwarded;
        });
    }

    std::future<kernel::IoResult> SendAsync(kernel::FileHandle &handle)
    {
        return std::async(std::launch::async, [this, &handle] { return device.Send(handle); });
    }

    // Sends from another thread and waits until the request sits in the manual queue.
    std::future<kernel::IoResult> SendForwarded(kernel::FileHandle &handle)
    {
        int before = forwarded;
        std::future<kernel::IoResult> result = SendAsync(handle);
        EXPECT_TRUE(WaitUntil([&] { return forwarded == before + 1; }));
        return result;
    }

    WDFREQUEST Retrieve()
    {
        WDFREQUEST request = nullptr;
        EXPECT_EQ(WdfIoQueueRetrieveNextRequest(manual, &request), STATUS_SUCCESS);
        return request;
    }

    TestDevice device;
    WDFQUEUE manual = nullptr;
    std::atomic<int> forwarded{0};
};

TEST_F(ManualQueues, ForwardedRequestsWaitUntilRetrievedOldestFirst)
{
    auto first = device.Open();
    auto second = device.Open();
    auto firstResult = SendForwarded(*first);
    // The sequential default queue presents the next request once the first is forwarded.
    auto secondResult = SendForwarded(*second);
    EXPECT_EQ(firstResult.wait_for(10ms), std::future_status::timeout);

    WdfRequestCompleteWithInformation(Retrieve(), STATUS_SUCCESS, 1);
    WdfRequestCompleteWithInformation(Retrieve(), STATUS_SUCCESS, 2);
    WDFREQUEST none = nullptr;
    EXPECT_EQ(WdfIoQueueRetrieveNextRequest(manual, &none), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(none, nullptr);

    kernel::IoResult one = firstResult.get();
    kernel::IoResult two = secondResult.get();
    EXPECT_EQ(one.status, STATUS_SUCCESS);
    EXPECT_EQ(one.information, 1u);
    EXPECT_EQ(two.status, STATUS_SUCCESS);
    EXPECT_EQ(two.information, 2u);
}

TEST_F(ManualQueues, DeletingTheQueueCancelsWhatItHolds)
{
    auto handle = device.Open();
    auto result = SendForwarded(*handle);
    WdfObjectDelete(manual);
    kernel::IoResult cancelled = result.get();
    EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
    EXPECT_EQ(cancelled.information, 0u);
}

TEST_F(ManualQueues, ClosingAHandleCancelsOnlyItsOwnRequests)
{
    auto closing = device.Open();
    auto staying = device.Open();
    auto closingResult = SendForwarded(*closing);
    auto stayingResult = SendForwarded(*staying);

    closing->Close(device.caller);
    EXPECT_EQ(closingResult.get().status, STATUS_CANCELLED);
    EXPECT_EQ(stayingResult.wait_for(10ms), std::future_status::timeout);
    WdfRequestComplete(Retrieve(), STATUS_SUCCESS);
    EXPECT_EQ(stayingResult.get().status, STATUS_SUCCESS);
}

TEST_F(ManualQueues, OnlyAPresentedRequestCanBeForwardedAndOnlyToAnotherQueue)
{
    struct Case {
        const char *name;
        bool toItsOwnQueue;
        bool twice;
    };
    const Case cases[] = {
        {"to the queue that presented it", true, false},
        {"a second time", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<NTSTATUS> refused{STATUS_SUCCESS};
        device.OnDeviceControl([&](WDFQUEUE queue, WDFREQUEST request) {
            if (c.twice) {
                EXPECT_EQ(WdfRequestForwardToIoQueue(request, manual), STATUS_SUCCESS);
            }
            refused = WdfRequestForwardToIoQueue(request, c.toItsOwnQueue ? queue : manual);
            if (c.toItsOwnQueue) {
                WdfRequestComplete(request, refused);
            }
        });
        auto handle = device.Open();
        auto result = SendAsync(*handle);
        ASSERT_TRUE(WaitUntil([&] { return refused != STATUS_SUCCESS; }));
        EXPECT_EQ(refused.load(), STATUS_INVALID_DEVICE_REQUEST);
        if (c.twice) {
            WdfRequestComplete(Retrieve(), STATUS_SUCCESS);
        }
        EXPECT_EQ(result.get().status, c.toItsOwnQueue ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS);
    }
    WDFREQUEST none = nullptr;
    EXPECT_EQ(WdfIoQueueRetrieveNextRequest(WdfDeviceGetDefaultQueue(device.Device()), &none),
              STATUS_INVALID_DEVICE_REQUEST)
        << "only manual queues hand out requests";
}

TEST(DeviceStop, WaitsForPresentedRequestsAndHoldsNewOnesUntilTheNextStart)
{
    TestDevice device;
    std::atomic<WDFREQUEST> owned{nullptr};
    device.OnDeviceControl([&](WDFQUEUE, WDFREQUEST request) { owned = request; });
    auto handle = device.Open();
    auto presented = std::async(std::launch::async, [&] { return device.Send(*handle); });
    ASSERT_TRUE(WaitUntil([&] { return owned.load() != nullptr; }));

    auto stop = std::async(std::launch::async, [&] { return device.node->Stop(); });
    EXPECT_EQ(stop.wait_for(30ms), std::future_status::timeout) << "the driver still owns a request";
    device.OnDeviceControl(nullptr);
    WdfRequestComplete(owned.load(), STATUS_SUCCESS);
    EXPECT_EQ(stop.get(), STATUS_SUCCESS);
    EXPECT_EQ(presented.get().status, STATUS_SUCCESS);
    EXPECT_EQ(device.d0Exits.load(), 1);
    EXPECT_EQ(device.released.load(), 1);
    EXPECT_EQ(device.node->State(), kernel::DeviceState::Stopped);

    auto held = std::async(std::launch::async, [&] { return device.Send(*handle); });
    EXPECT_EQ(held.wait_for(30ms), std::future_status::timeout) << "the power-managed queue holds it";
    EXPECT_EQ(device.node->Start(), STATUS_SUCCESS);
    EXPECT_EQ(held.get().status, STATUS_SUCCESS);
    EXPECT_EQ(device.prepared.load(), 2);
    EXPECT_EQ(device.d0Entries.load(), 2);
}

} // namespace
