// Events handed to the driver by handle value: resolved in this process's handle table with
// their kind and access checked, and set by the driver once per bank while the device streams.
#include "HostMachine.h"

#include <VexloPublic.h>

#include <cstdlib>

namespace {

class BankEvents : public HostMachine {
protected:
    template <typename Record>
    bool Send(HANDLE device, DWORD code, const Record &record, OVERLAPPED *overlapped = nullptr)
    {
        DWORD returned = 0;
        return DeviceIoControl(device, code, const_cast<Record *>(&record), sizeof(record), nullptr, 0, &returned,
                               overlapped) != FALSE;
    }
    bool Send(HANDLE device, DWORD code)
    {
        DWORD returned = 0;
        return DeviceIoControl(device, code, nullptr, 0, nullptr, 0, &returned, nullptr) != FALSE;
    }
    template <typename Reply>
    Reply Ask(HANDLE device, DWORD code)
    {
        Reply reply{};
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(device, code, nullptr, 0, &reply, sizeof(reply), &returned, nullptr))
            << GetLastError();
        return reply;
    }
};

ULONG64 Value(HANDLE handle)
{
    return reinterpret_cast<uintptr_t>(handle);
}

TEST_F(BankEvents, AreRefusedUnlessBothNameEventsThatTheDriverMaySet)
{
    OwnedHandle device = OpenFirstDevice();
    OwnedHandle other = OpenFirstDevice();
    OwnedHandle event = NewEvent(false, false);
    OwnedHandle waitOnly(CreateEventExW(nullptr, nullptr, 0, SYNCHRONIZE));
    OwnedHandle closed = NewEvent(false, false);
    HANDLE stale = closed.get();
    ASSERT_TRUE(CloseHandle(closed.release()));
    struct Case {
        const char *name;
        BANK_EVENTS_RECORD record;
        uint32_t status;
        DWORD error;
    };
    const Case cases[] = {
        {"a file handle", {Value(other.get()), Value(event.get())}, 0xC0000024, ERROR_INVALID_HANDLE},
        {"its own file handle", {Value(event.get()), Value(device.get())}, 0xC0000024, ERROR_INVALID_HANDLE},
        {"an event without modify access",
         {Value(waitOnly.get()), Value(event.get())},
         0xC0000022,
         ERROR_ACCESS_DENIED},
        {"a closed handle", {Value(event.get()), Value(stale)}, 0xC0000008, ERROR_INVALID_HANDLE},
        {"an event twice", {Value(event.get()), Value(event.get())}, 0, ERROR_SUCCESS},
        {"none", {0, 0}, 0, ERROR_SUCCESS},
    };
    for (const Case &registration : cases) {
        SCOPED_TRACE(registration.name);
        OVERLAPPED overlapped{};
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(Send(device.get(), IOCTL_SET_BANK_EVENTS, registration.record, &overlapped),
                  registration.status == 0);
        EXPECT_EQ(overlapped.Internal, registration.status);
        if (registration.status != 0) {
            EXPECT_EQ(GetLastError(), registration.error);
        }
    }
}

// The streaming thread's loop: one wait for either event per bank, the even and the odd bank
// taking turns, each wait blocked until the driver's DPC sets an event.
TEST_F(BankEvents, WakeAWaitForEitherEventOncePerBankInTurn)
{
    OwnedHandle device = OpenFirstDevice();
    OwnedHandle even = NewEvent(false, false);
    OwnedHandle odd = NewEvent(false, false);
    HANDLE events[] = {even.get(), odd.get()};
    ASSERT_TRUE(Send(device.get(), IOCTL_SET_BANK_EVENTS, BANK_EVENTS_RECORD{Value(even.get()), Value(odd.get())}))
        << GetLastError();
    ASSERT_TRUE(Send(device.get(), IOCTL_SET_SETTINGS, SETTINGS_RECORD{RateCode48000, 9, 1, 0})); // 1024 frames
    UCHAR first = Ask<UCHAR>(device.get(), IOCTL_GET_CURRENT_BANK);

    ASSERT_TRUE(Send(device.get(), IOCTL_START_STREAMING));
    std::vector<DWORD> wakes;
    LARGE_INTEGER frequency;
    LARGE_INTEGER start;
    LARGE_INTEGER now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    do {
        wakes.push_back(WaitForMultipleObjects(2, events, FALSE, 2000));
        QueryPerformanceCounter(&now);
    } while (wakes.back() != WAIT_TIMEOUT && wakes.back() != WAIT_FAILED &&
             now.QuadPart - start.QuadPart < frequency.QuadPart);
    ASSERT_TRUE(Send(device.get(), IOCTL_STOP_STREAMING));
    INTERRUPT_STATISTICS_RECORD statistics =
        Ask<INTERRUPT_STATISTICS_RECORD>(device.get(), IOCTL_GET_INTERRUPT_STATISTICS);
    UCHAR last = Ask<UCHAR>(device.get(), IOCTL_GET_CURRENT_BANK);
    // Signals of the last banks may still be waiting; no more than there were banks.
    for (int i = 0; i < 256; ++i) {
        DWORD result = WaitForMultipleObjects(2, events, FALSE, 100);
        if (result == WAIT_TIMEOUT) {
            break;
        }
        wakes.push_back(result);
    }
    ASSERT_TRUE(Send(device.get(), IOCTL_SET_BANK_EVENTS, BANK_EVENTS_RECORD{0, 0}));

    size_t counts[2] = {};
    for (DWORD wake : wakes) {
        ASSERT_TRUE(wake == WAIT_OBJECT_0 || wake == WAIT_OBJECT_0 + 1) << "a wait ended with " << wake;
        ++counts[wake - WAIT_OBJECT_0];
    }
    // Under 256 banks in a second, so the 8-bit counter tells how many passed. One signal per
    // DPC and one wake per signal at most: a late DPC that saw a jump sets one event for them
    // all, and a waiter that a loaded machine holds up for two banks finds its event set twice,
    // which one wake consumes. A quarter of the banks leaves room for that, and a waiter that
    // only looks now and then falls below it. Each bank without a wake of its own may tip the
    // balance of the two events by one.
    auto banks = static_cast<long long>(static_cast<UCHAR>(last - first));
    auto woken = static_cast<long long>(wakes.size());
    auto jumps = static_cast<long long>(statistics.missedInterrupts);
    EXPECT_GE(banks, 10);
    EXPECT_LE(woken, banks);
    EXPECT_GE(woken, banks / 4);
    EXPECT_LE(std::llabs(static_cast<long long>(counts[0]) - static_cast<long long>(counts[1])),
              1 + jumps + (banks - woken))
        << "even and odd banks take turns";
}

} // namespace
