// I/O queues: how they present requests, in which context, and when power holds them.
#include "TestDriver.h"
#include "WaitUntil.h"

#include <unistd.h>

#include <atomic>

#include <thread>

namespace {

ULONG TagOf(WDFREQUEST request)
{
    PVOID buffer = nullptr;
    EXPECT_EQ(WdfRequestRetrieveInputBuffer(request, sizeof(ULONG), &buffer, nullptr), STATUS_SUCCESS);
    return buffer != nullptr ? *static_cast<const ULONG *>(buffer) : 0;
}

struct DispatchCase {
    const char *name;
    WDF_IO_QUEUE_DISPATCH_TYPE type;
    bool presentsWhileFirstIsOpen;
};

class QueueDispatch : public DriverTest, public ::testing::WithParamInterface<DispatchCase> {
protected:
    kernel::IoResult SendTag(kernel::FileHandle &file, ULONG tag)
    {
        return Send(file, kBufferedCode, &tag, sizeof(tag));
    }
};

// The first request's handler returns without completing it; the second is sent meanwhile
// from another thread. Only a sequential queue keeps the second back until the first completes.
TEST_P(QueueDispatch, SecondRequestWaitsForTheFirstOnlyInASequentialQueue)
{
    hooks.dispatch = GetParam().type;
    WDFREQUEST first = nullptr;
    hooks.inCallerContext = [&](WDFDEVICE device, WDFREQUEST request) {
        ULONG tag = TagOf(request);
        EXPECT_EQ(WdfDeviceEnqueueRequest(device, request), STATUS_SUCCESS);
        journal.Add("queued " + std::to_string(tag));
    };
    hooks.deviceControl = [&](WDFQUEUE, WDFREQUEST request, ULONG) {
        ULONG tag = TagOf(request);
        journal.Add("presented " + std::to_string(tag));
        if (tag == 1) {
            first = request;
            journal.Await("queued 2");
            journal.Add("first handler returns");
            return;
        }
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    ASSERT_NO_FATAL_FAILURE(LoadAndStart());
    auto file = Open(local);

    auto one = InBackground([&] { return SendTag(*file, 1); });
    journal.Await("presented 1");
    auto two = InBackground([&] { return SendTag(*file, 2); });
    journal.Await(GetParam().presentsWhileFirstIsOpen ? "presented 2" : "first handler returns");
    journal.Add("completing 1");
    WdfRequestComplete(first, STATUS_SUCCESS);

    EXPECT_EQ(Finish(one).status, STATUS_SUCCESS);
    EXPECT_EQ(Finish(two).status, STATUS_SUCCESS);
    EXPECT_EQ(journal.IndexOf("presented 2") < journal.IndexOf("completing 1"), GetParam().presentsWhileFirstIsOpen);
}

INSTANTIATE_TEST_SUITE_P(IoQueues, QueueDispatch,
                         ::testing::Values(DispatchCase{"Sequential", WdfIoQueueDispatchSequential, false},
                                           DispatchCase{"Parallel", WdfIoQueueDispatchParallel, true}),
                         CaseName());

using IoQueues = DriverTest;

TEST_F(IoQueues, CallerContextHookRunsOnTheSendingThreadAndTheQueueInTheSystemProcess)
{
    std::thread::id hookThread, queueThread;
    ULONG_PTR hookProcess = 0, queueProcess = 0;
    WDFFILEOBJECT hookFile = nullptr;
    hooks.inCallerContext = [&](WDFDEVICE device, WDFREQUEST request) {
        hookThread = std::this_thread::get_id();
        hookProcess = CurrentProcessId();
        hookFile = WdfRequestGetFileObject(request);
        EXPECT_EQ(WdfDeviceEnqueueRequest(device, request), STATUS_SUCCESS);
    };
    hooks.deviceControl = [&](WDFQUEUE, WDFREQUEST request, ULONG) {
        queueThread = std::this_thread::get_id();
        queueProcess = CurrentProcessId();
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    ASSERT_NO_FATAL_FAILURE(LoadAndStart());
    auto file = Open(local);

    std::thread::id senderThread;
    auto sender = InBackground([&] {
        senderThread = std::this_thread::get_id();
        return Send(*file, kBufferedCode);
    });
    EXPECT_EQ(Finish(sender).status, STATUS_SUCCESS);

    EXPECT_EQ(hookThread, senderThread);
    EXPECT_EQ(hookProcess, static_cast<ULONG_PTR>(::getpid()));
    EXPECT_EQ(hookFile, file->FileObject());
    EXPECT_NE(queueThread, senderThread);
    EXPECT_EQ(queueProcess, 4u) << "queues present in the system process";
}

struct PowerCase {
    const char *name;
    WDF_TRI_STATE powerManaged;
    bool heldOutOfD0;
};

class PowerManagedQueue : public DriverTest, public ::testing::WithParamInterface<PowerCase> {};

// A handle opens only on a started device, so the request reaches the device that is added
// but not started through its started sibling's caller-context hook.
TEST_P(PowerManagedQueue, RequestWaitsForTheDeviceToStartOnlyWhenPowerManaged)
{
    hooks.powerManaged = GetParam().powerManaged;
    FakeBusDevice siblingBus;
    WDFDEVICE sibling = nullptr;
    hooks.inCallerContext = [&](WDFDEVICE, WDFREQUEST request) {
        EXPECT_EQ(WdfDeviceEnqueueRequest(sibling, request), STATUS_SUCCESS);
        journal.Add("forwarded");
    };
    hooks.deviceControl = [&](WDFQUEUE queue, WDFREQUEST request, ULONG) {
        EXPECT_EQ(WdfIoQueueGetDevice(queue), sibling);
        journal.Add("presented");
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    hooks.d0Entry = [&](WDFDEVICE device) {
        if (device == sibling) {
            journal.Add("sibling in D0");
        }
    };
    ASSERT_NO_FATAL_FAILURE(LoadAndStart());
    std::unique_ptr<kernel::DeviceNode> siblingNode = Plug(siblingBus);
    sibling = siblingNode->Device();
    auto file = Open(local);

    auto sender = InBackground([&] { return Send(*file, kBufferedCode); });
    if (GetParam().heldOutOfD0) {
        journal.Await("forwarded");
        EXPECT_EQ(siblingNode->Start(), STATUS_SUCCESS);
        EXPECT_EQ(Finish(sender).status, STATUS_SUCCESS);
        EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"forwarded", "sibling in D0", "presented"}));
    } else {
        EXPECT_EQ(Finish(sender).status, STATUS_SUCCESS);
        EXPECT_TRUE(journal.Contains("presented"));
        EXPECT_FALSE(journal.Contains("sibling in D0"));
    }
}

TEST_P(PowerManagedQueue, RequestSentWhilePoweredDownWaitsForPowerUpOnlyWhenPowerManaged)
{
    hooks.powerManaged = GetParam().powerManaged;
    hooks.inCallerContext = [&](WDFDEVICE device, WDFREQUEST request) {
        EXPECT_EQ(WdfDeviceEnqueueRequest(device, request), STATUS_SUCCESS);
        journal.Add("queued");
    };
    hooks.deviceControl = [&](WDFQUEUE, WDFREQUEST request, ULONG) {
        journal.Add("presented");
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    hooks.d0Entry = [&](WDFDEVICE) { journal.Add("D0 entry"); };
    ASSERT_NO_FATAL_FAILURE(LoadAndStart());
    auto file = Open(local);
    ASSERT_EQ(node->PowerDown(), STATUS_SUCCESS);
    journal.Add("powered down");

    auto sender = InBackground([&] { return Send(*file, kBufferedCode); });
    if (GetParam().heldOutOfD0) {
        journal.Await("queued");
        EXPECT_EQ(node->PowerUp(), STATUS_SUCCESS);
        EXPECT_EQ(Finish(sender).status, STATUS_SUCCESS);
        EXPECT_EQ(journal.Entries(),
                  (std::vector<std::string>{"D0 entry", "powered down", "queued", "D0 entry", "presented"}));
    } else {
        EXPECT_EQ(Finish(sender).status, STATUS_SUCCESS);
        EXPECT_TRUE(journal.Contains("presented"));
        EXPECT_EQ(journal.Count("D0 entry"), 1u) << "presented before the device came back";
        EXPECT_EQ(node->PowerUp(), STATUS_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(PnpPower, PowerManagedQueue,
                         ::testing::Values(PowerCase{"ByDefault", WdfUseDefault, true},
                                           PowerCase{"Explicitly", WdfTrue, true},
                                           PowerCase{"NotPowerManaged", WdfFalse, false}),
                         CaseName());

// A manual queue beside the test device's default queue, which forwards every request it is
// handed to the manual one.
class ManualQueues : public DriverTest {
protected:
    void SetUp() override
    {
        hooks.deviceControl = [this](WDFQUEUE, WDFREQUEST request, ULONG) {
            NTSTATUS status = WdfRequestForwardToIoQueue(request, manual);
            if (!NT_SUCCESS(status)) {
                WdfRequestComplete(request, status);
                return;
            }
            journal.Add("forwarded");
        };
        ASSERT_NO_FATAL_FAILURE(LoadAndStart());
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
        config.PowerManaged = WdfTrue;
        ASSERT_EQ(WdfIoQueueCreate(node->Device(), &config, WDF_NO_OBJECT_ATTRIBUTES, &manual), STATUS_SUCCESS);
    }

    // Sends from another thread and waits until the request sits in the manual queue.
    std::future<kernel::IoResult> SendForwarded(kernel::FileHandle &file)
    {
        size_t before = journal.Count("forwarded");
        auto result = InBackground([this, &file] { return Send(file, kBufferedCode); });
        EXPECT_TRUE(WaitUntil([&] { return journal.Count("forwarded") == before + 1; }));
        return result;
    }

    WDFREQUEST Retrieve()
    {
        WDFREQUEST request = nullptr;
        EXPECT_EQ(WdfIoQueueRetrieveNextRequest(manual, &request), STATUS_SUCCESS);
        return request;
    }

    WDFQUEUE manual = nullptr;
};

TEST_F(ManualQueues, ForwardedRequestsWaitUntilRetrievedOldestFirst)
{
    auto first = Open(local);
    auto second = Open(local);
    auto firstResult = SendForwarded(*first);
    // The sequential default queue presents the next request once the first is forwarded.
    auto secondResult = SendForwarded(*second);
    EXPECT_EQ(firstResult.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);

    WdfRequestCompleteWithInformation(Retrieve(), STATUS_SUCCESS, 1);
    WdfRequestCompleteWithInformation(Retrieve(), STATUS_SUCCESS, 2);
    WDFREQUEST none = nullptr;
    EXPECT_EQ(WdfIoQueueRetrieveNextRequest(manual, &none), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(none, nullptr);

    kernel::IoResult one = Finish(firstResult);
    kernel::IoResult two = Finish(secondResult);
    EXPECT_EQ(one.status, STATUS_SUCCESS);
    EXPECT_EQ(one.information, 1u);
    EXPECT_EQ(two.status, STATUS_SUCCESS);
    EXPECT_EQ(two.information, 2u);
}

TEST_F(ManualQueues, DeletingTheQueueCancelsWhatItHolds)
{
    auto file = Open(local);
    auto result = SendForwarded(*file);
    WdfObjectDelete(manual);
    kernel::IoResult cancelled = Finish(result);
    EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
    EXPECT_EQ(cancelled.information, 0u);
}

// A device pulled out leaves the bus, and nothing waits for it any more: what its power-managed
// queues hold ends at once with STATUS_DELETE_PENDING, and so does what is sent afterwards.
TEST_F(ManualQueues, ASurpriseRemovalEndsWhatTheQueuesHoldAndRefusesLaterRequests)
{
    auto file = Open(local);
    auto held = SendForwarded(*file);
    ASSERT_NE(bus.Dma(), nullptr);

    node->SurpriseRemove();
    kernel::IoResult ended = Finish(held);
    EXPECT_EQ(ended.status, STATUS_DELETE_PENDING);
    EXPECT_EQ(ended.information, 0u);
    EXPECT_EQ(Send(*file, kBufferedCode).status, STATUS_DELETE_PENDING);
    EXPECT_EQ(journal.Count("forwarded"), 1u) << "the driver never sees the later request";
    WDFREQUEST none = nullptr;
    EXPECT_EQ(WdfIoQueueRetrieveNextRequest(manual, &none), STATUS_NO_MORE_ENTRIES);
    EXPECT_EQ(bus.Dma(), nullptr) << "the device left the bus";
}

TEST_F(ManualQueues, ClosingAHandleCancelsOnlyItsOwnRequests)
{
    auto closing = Open(local);
    auto staying = Open(local);
    auto closingResult = SendForwarded(*closing);
    auto stayingResult = SendForwarded(*staying);

    closing->Close(local);
    EXPECT_EQ(Finish(closingResult).status, STATUS_CANCELLED);
    EXPECT_EQ(stayingResult.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
    WdfRequestComplete(Retrieve(), STATUS_SUCCESS);
    EXPECT_EQ(Finish(stayingResult).status, STATUS_SUCCESS);
}

// The cleanup cancels what the handle has waiting; a request of the handle that the driver
// forwards only afterwards is cancelled where it arrives rather than held for ever, and a
// request sent once the cleanup began finds the handle gone.
TEST_F(ManualQueues, ARequestForwardedAfterItsHandlesCleanupIsCancelledAndNewOnesFindTheHandleGone)
{
    std::promise<void> cleanedUp;
    std::shared_future<void> gate = cleanedUp.get_future().share();
    hooks.deviceControl = [this, gate](WDFQUEUE, WDFREQUEST request, ULONG) {
        journal.Add("presented");
        gate.wait();
        EXPECT_EQ(WdfRequestForwardToIoQueue(request, manual), STATUS_SUCCESS);
    };
    auto file = Open(local);
    auto result = InBackground([&] { return Send(*file, kBufferedCode); });
    journal.Await("presented");

    file->Cleanup(local);
    auto late = InBackground([&] { return Send(*file, kBufferedCode); });
    EXPECT_EQ(Finish(late).status, STATUS_INVALID_HANDLE);
    cleanedUp.set_value();
    EXPECT_EQ(Finish(result).status, STATUS_CANCELLED);
    file->Close(local);
    WDFREQUEST none = nullptr;
    EXPECT_EQ(WdfIoQueueRetrieveNextRequest(manual, &none), STATUS_NO_MORE_ENTRIES);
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
    std::atomic<const Case *> current{nullptr};
    std::atomic<NTSTATUS> refused{STATUS_SUCCESS};
    hooks.deviceControl = [&](WDFQUEUE queue, WDFREQUEST request, ULONG) {
        const Case &c = *current.load();
        if (c.twice) {
            EXPECT_EQ(WdfRequestForwardToIoQueue(request, manual), STATUS_SUCCESS);
        }
        refused = WdfRequestForwardToIoQueue(request, c.toItsOwnQueue ? queue : manual);
        if (c.toItsOwnQueue) {
            WdfRequestComplete(request, refused);
        }
    };
    auto file = Open(local);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        refused = STATUS_SUCCESS;
        auto result = InBackground([&] { return Send(*file, kBufferedCode); });
        ASSERT_TRUE(WaitUntil([&] { return refused != STATUS_SUCCESS; }));
        EXPECT_EQ(refused.load(), STATUS_INVALID_DEVICE_REQUEST);
        if (c.twice) {
            WdfRequestComplete(Retrieve(), STATUS_SUCCESS);
        }
        EXPECT_EQ(Finish(result).status, c.toItsOwnQueue ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS);
    }
    WDFREQUEST none = nullptr;
    EXPECT_EQ(WdfIoQueueRetrieveNextRequest(WdfDeviceGetDefaultQueue(node->Device()), &none),
              STATUS_INVALID_DEVICE_REQUEST)
        << "only manual queues hand out requests";
}

using DeviceStop = DriverTest;

TEST_F(DeviceStop, WaitsForPresentedRequestsAndHoldsNewOnesUntilTheNextStart)
{
    std::atomic<WDFREQUEST> owned{nullptr};
    std::atomic<bool> keep{true};
    hooks.deviceControl = [&](WDFQUEUE, WDFREQUEST request, ULONG) {
        if (keep) {
            owned = request;
        } else {
            WdfRequestComplete(request, STATUS_SUCCESS);
        }
    };
    hooks.prepareHardware = [&](WDFDEVICE) { journal.Add("prepare"); };
    hooks.releaseHardware = [&](WDFDEVICE) { journal.Add("release"); };
    hooks.d0Entry = [&](WDFDEVICE) { journal.Add("D0 entry"); };
    hooks.d0Exit = [&](WDFDEVICE) { journal.Add("D0 exit"); };
    ASSERT_NO_FATAL_FAILURE(LoadAndStart());
    auto file = Open(local);
    auto presented = InBackground([&] { return Send(*file, kBufferedCode); });
    ASSERT_TRUE(WaitUntil([&] { return owned.load() != nullptr; }));

    auto stop = InBackground([&] { return node->Stop(); });
    EXPECT_EQ(stop.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout)
        << "the driver still owns a request";
    keep = false;
    WdfRequestComplete(owned.load(), STATUS_SUCCESS);
    EXPECT_EQ(Finish(stop), STATUS_SUCCESS);
    EXPECT_EQ(Finish(presented).status, STATUS_SUCCESS);
    EXPECT_EQ(node->State(), kernel::DeviceState::Stopped);

    auto held = InBackground([&] { return Send(*file, kBufferedCode); });
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout)
        << "the power-managed queue holds it";
    EXPECT_EQ(node->Start(), STATUS_SUCCESS);
    EXPECT_EQ(Finish(held).status, STATUS_SUCCESS);
    EXPECT_EQ(journal.Entries(),
              (std::vector<std::string>{"prepare", "D0 entry", "D0 exit", "release", "prepare", "D0 entry"}));
}

} // namespace
