// The bank events: the two user events a streaming process registers, which the DPC sets by the
// parity of the bank counter, and their references as registrations replace them and the
// hardware is released.
#include "DriverWorld.h"

#include <VexloPublic.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr ACCESS_MASK kBankEventAccess = EVENT_MODIFY_STATE | SYNCHRONIZE;

hardware::DeviceDescription ManualClock()
{
    hardware::DeviceDescription description = hardware::DefaultDeviceDescription();
    description.manualClock = true;
    return description;
}

ULONG64 HandleValue(HANDLE handle)
{
    return reinterpret_cast<ULONG64>(handle);
}

bool Signalled(PKEVENT event)
{
    LARGE_INTEGER now{};
    return KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &now) == STATUS_WAIT_0;
}

// An event of the calling process, and the kernel object behind its handle.
struct ProcessEvent {
    HANDLE handle = nullptr;
    PKEVENT event = nullptr;
};

class BankEventsTest : public ::testing::Test {
protected:
    explicit BankEventsTest(hardware::DeviceDescription description = ManualClock()) : world(std::move(description)) {}

    void SetUp() override
    {
        ASSERT_EQ(world.Start(), STATUS_SUCCESS);
        file = world.Open();
        ASSERT_NE(file, nullptr);
    }

    ProcessEvent CreateEvent(ACCESS_MASK access = kBankEventAccess)
    {
        ProcessEvent created;
        created.handle = world.caller.CreateEvent(access, &created.event);
        return created;
    }

    kernel::IoResult Register(ULONG64 even, ULONG64 odd)
    {
        BANK_EVENTS_RECORD record{even, odd};
        return world.Ioctl(*file, IOCTL_SET_BANK_EVENTS, &record, sizeof(record), nullptr, 0);
    }

    kernel::IoResult Register(const ProcessEvent &even, const ProcessEvent &odd)
    {
        return Register(HandleValue(even.handle), HandleValue(odd.handle));
    }

    // Ends one half-buffer with the counter at `bank` and waits until the DPC has seen it.
    void Emit(UCHAR bank)
    {
        uint64_t served = world.node->DpcsServed();
        world.device.EmitBank(bank);
        ASSERT_TRUE(world.node->WaitForDpcs(served + 1)) << "no DPC for bank " << int(bank);
    }

    DriverWorld world;
    std::unique_ptr<kernel::FileHandle> file;
};

TEST_F(BankEventsTest, AnEvenBankSetsTheFirstEventOfTheRecordAndAnOddBankTheSecond)
{
    ProcessEvent even = CreateEvent();
    ProcessEvent odd = CreateEvent();
    kernel::IoResult result = Register(even, odd);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, sizeof(BANK_EVENTS_RECORD));
    EXPECT_EQ(kernel::ObjectReferenceCount(even.event), 2) << "the process's handle and the driver's reference";
    EXPECT_EQ(kernel::ObjectReferenceCount(odd.event), 2);

    struct Step {
        UCHAR bank;
        bool evenSet;
    };
    for (const Step &step : {Step{12, true}, Step{13, false}, Step{255, false}, Step{0, true}, Step{2, true}}) {
        SCOPED_TRACE(int(step.bank));
        Emit(step.bank);
        EXPECT_EQ(Signalled(even.event), step.evenSet);
        EXPECT_EQ(Signalled(odd.event), !step.evenSet);
    }
}

// A caller's record may lie at any address; the driver copies it rather than read its fields
// in place, which the undefined-behaviour sanitizer refuses at an address not a multiple of 8.
TEST_F(BankEventsTest, ARecordAtAnOddAddressRegistersItsEvents)
{
    ProcessEvent even = CreateEvent();
    ProcessEvent odd = CreateEvent();
    BANK_EVENTS_RECORD record{HandleValue(even.handle), HandleValue(odd.handle)};
    std::array<unsigned char, sizeof(record) + 1> bytes{};
    std::memcpy(bytes.data() + 1, &record, sizeof(record));
    kernel::IoResult result = world.Ioctl(*file, IOCTL_SET_BANK_EVENTS, bytes.data() + 1, sizeof(record), nullptr, 0);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    Emit(4);
    EXPECT_TRUE(Signalled(even.event));
    Emit(5);
    EXPECT_TRUE(Signalled(odd.event));
}

TEST_F(BankEventsTest, AFailedReferenceEndsTheRequestWithItsStatusAndTheEventsBeforeAreReleasedInAnyCase)
{
    PVOID thread = nullptr;
    HANDLE threadHandle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(
                  &threadHandle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_SUCCESS);
    ASSERT_EQ(ObReferenceObjectByHandle(threadHandle, 0, *PsThreadType, KernelMode, &thread, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(ZwClose(threadHandle), STATUS_SUCCESS);
    HANDLE notAnEvent = world.caller.OpenObject(thread, THREAD_ALL_ACCESS);

    enum class Bad { First, Second };
    struct Case {
        const char *name;
        HANDLE bad;
        Bad where;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"not an event, second", notAnEvent, Bad::Second, STATUS_OBJECT_TYPE_MISMATCH},
        {"without modify access, second", CreateEvent(SYNCHRONIZE).handle, Bad::Second, STATUS_ACCESS_DENIED},
        {"unknown, second", reinterpret_cast<HANDLE>(0x7FF0), Bad::Second, STATUS_INVALID_HANDLE},
        {"not an event, first", notAnEvent, Bad::First, STATUS_OBJECT_TYPE_MISMATCH},
        {"without synchronize access, first", CreateEvent(EVENT_MODIFY_STATE).handle, Bad::First, STATUS_ACCESS_DENIED},
        {"unknown, first", reinterpret_cast<HANDLE>(0x7FF0), Bad::First, STATUS_INVALID_HANDLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ProcessEvent before[2] = {CreateEvent(), CreateEvent()};
        ASSERT_EQ(Register(before[0], before[1]).status, STATUS_SUCCESS);
        // Only the driver holds the events registered before: releasing them destroys them.
        for (const ProcessEvent &event : before) {
            ASSERT_EQ(world.caller.CloseHandle(event.handle), STATUS_SUCCESS);
            EXPECT_EQ(kernel::ObjectReferenceCount(event.event), 1);
        }

        ProcessEvent good = CreateEvent();
        kernel::IoResult result = c.where == Bad::Second ? Register(HandleValue(good.handle), HandleValue(c.bad))
                                                         : Register(HandleValue(c.bad), HandleValue(good.handle));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.information, sizeof(BANK_EVENTS_RECORD));
        for (const ProcessEvent &event : before) {
            EXPECT_EQ(kernel::ObjectReferenceCount(event.event), 0);
        }
        // An event referenced before the failure stays registered; after it nothing is tried.
        bool registered = c.where == Bad::Second;
        EXPECT_EQ(kernel::ObjectReferenceCount(good.event), registered ? 2 : 1);
        Emit(20);
        EXPECT_EQ(Signalled(good.event), registered);
        Emit(21);
        EXPECT_FALSE(Signalled(good.event));
        EXPECT_EQ(world.caller.CloseHandle(good.handle), STATUS_SUCCESS);
    }
    EXPECT_EQ(Register(0, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(world.caller.CloseHandle(notAnEvent), STATUS_SUCCESS);
    ObDereferenceObject(thread);
}

TEST_F(BankEventsTest, AZeroRecordOnlyClearsTheRegistrationAndAShortOneFailsAfterReleasing)
{
    ProcessEvent even = CreateEvent();
    ProcessEvent odd = CreateEvent();
    ASSERT_EQ(Register(even, odd).status, STATUS_SUCCESS);
    kernel::IoResult cleared = Register(0, 0);
    EXPECT_EQ(cleared.status, STATUS_SUCCESS);
    EXPECT_EQ(cleared.information, sizeof(BANK_EVENTS_RECORD));
    EXPECT_EQ(kernel::ObjectReferenceCount(even.event), 1);
    EXPECT_EQ(kernel::ObjectReferenceCount(odd.event), 1);
    Emit(30);
    Emit(31);
    EXPECT_FALSE(Signalled(even.event));
    EXPECT_FALSE(Signalled(odd.event));

    // Only the odd event: the even banks set nothing.
    ASSERT_EQ(Register(0, HandleValue(odd.handle)).status, STATUS_SUCCESS);
    Emit(32);
    Emit(33);
    EXPECT_FALSE(Signalled(even.event));
    EXPECT_TRUE(Signalled(odd.event));

    BANK_EVENTS_RECORD record{HandleValue(even.handle), HandleValue(odd.handle)};
    kernel::IoResult shortRecord = world.Ioctl(*file, IOCTL_SET_BANK_EVENTS, &record, 8, nullptr, 0);
    EXPECT_FALSE(NT_SUCCESS(shortRecord.status));
    EXPECT_EQ(shortRecord.information, 8u);
    EXPECT_EQ(kernel::ObjectReferenceCount(even.event), 1);
    EXPECT_EQ(kernel::ObjectReferenceCount(odd.event), 1);
}

TEST_F(BankEventsTest, TheEventsOutliveTheHandleThatRegisteredThemAndGoWithTheHardware)
{
    ProcessEvent even = CreateEvent();
    ProcessEvent odd = CreateEvent();
    auto other = world.Open();
    ASSERT_EQ(world
                  .Ioctl(*other, IOCTL_SET_BANK_EVENTS,
                         std::array<ULONG64, 2>{HandleValue(even.handle), HandleValue(odd.handle)}.data(),
                         sizeof(BANK_EVENTS_RECORD), nullptr, 0)
                  .status,
              STATUS_SUCCESS);
    other->Close(world.caller);
    EXPECT_EQ(kernel::ObjectReferenceCount(even.event), 2) << "registration is the device's, not the handle's";
    Emit(40);
    EXPECT_TRUE(Signalled(even.event));

    file->Close(world.caller);
    ASSERT_EQ(world.node->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(kernel::ObjectReferenceCount(even.event), 1);
    EXPECT_EQ(kernel::ObjectReferenceCount(odd.event), 1);
}

// The real clock: 48 kHz.
class RealClockBankEvents : public BankEventsTest {
protected:
    RealClockBankEvents() : BankEventsTest(hardware::DefaultDeviceDescription()) {}

    void StartStreaming(ULONG bufferSizeCode)
    {
        SETTINGS_RECORD settings{1, bufferSizeCode, 5, 1};
        ASSERT_EQ(world.Ioctl(*file, IOCTL_SET_SETTINGS, &settings, sizeof(settings), nullptr, 0).status,
                  STATUS_SUCCESS);
        ASSERT_EQ(world.Ioctl(*file, IOCTL_START_STREAMING, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    }

    void TearDown() override
    {
        if (file) {
            world.Ioctl(*file, IOCTL_STOP_STREAMING, nullptr, 0, nullptr, 0);
        }
    }
};

TEST_F(RealClockBankEvents, AWaitingThreadIsWokenByTheEvenAndTheOddEventInTurn)
{
    ProcessEvent even = CreateEvent();
    ProcessEvent odd = CreateEvent();
    ASSERT_EQ(Register(even, odd).status, STATUS_SUCCESS);
    StartStreaming(5); // 64 frames: a bank every 1.33 ms

    std::array<int, 2> wakes{};
    int alternations = 0;
    int last = -1;
    PVOID objects[2] = {even.event, odd.event};
    LARGE_INTEGER timeout{};
    timeout.QuadPart = -10000000; // 1 s
    while (wakes[0] + wakes[1] < 200) {
        NTSTATUS status =
            KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
        ASSERT_TRUE(status == STATUS_WAIT_0 || status == STATUS_WAIT_0 + 1) << "no bank event within a second";
        int index = static_cast<int>(status - STATUS_WAIT_0);
        wakes[index]++;
        alternations += last >= 0 && index != last ? 1 : 0;
        last = index;
    }
    EXPECT_GE(wakes[0], 50);
    EXPECT_GE(wakes[1], 50);
    EXPECT_GT(alternations, 0);
}

// Registrations replace the events while the DPC sets them, 3000 times a second; the replaced
// events are destroyed as they are released, so a DPC that set one after its release would touch
// freed memory.
TEST_F(RealClockBankEvents, ReRegisteringWhileTheDpcSignalsNeverTouchesAReleasedEvent)
{
    StartStreaming(3); // 16 frames: a bank every 333 us
    uint64_t dpcsAtStart = world.node->DpcsServed();
    std::atomic<bool> stop{false};
    std::atomic<int> registrations{0};
    std::atomic<int> failures{0};
    std::thread registrar([&] {
        while (!stop) {
            ProcessEvent even = CreateEvent();
            ProcessEvent odd = CreateEvent();
            if (Register(even, odd).status != STATUS_SUCCESS) {
                failures++;
            }
            world.caller.CloseHandle(even.handle);
            world.caller.CloseHandle(odd.handle);
            registrations++;
        }
    });
    auto deadline = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(world.node->WaitForDpcs(dpcsAtStart + 100)) << "the stream ran beside the registrations";
    stop = true;
    registrar.join();
    EXPECT_EQ(failures, 0);
    EXPECT_GT(registrations, 0);

    ProcessEvent last = CreateEvent();
    ASSERT_EQ(Register(last, last).status, STATUS_SUCCESS);
    EXPECT_EQ(Register(0, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(kernel::ObjectReferenceCount(last.event), 1);
}

} // namespace
