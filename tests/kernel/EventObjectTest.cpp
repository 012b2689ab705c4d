// Event objects held by process handles: how a user-mode reference resolves a handle in the
// caller's table, what it keeps alive, and the outside signal that follows every KeSetEvent.
#include <kernel/Caller.h>
#include <kernel/Objects.h>

#include <ntddk.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace {

constexpr ACCESS_MASK kBankEventAccess = EVENT_MODIFY_STATE | SYNCHRONIZE;

NTSTATUS ReferenceFromUserMode(HANDLE handle, POBJECT_TYPE type, PVOID *object,
                               POBJECT_HANDLE_INFORMATION information = nullptr)
{
    return ObReferenceObjectByHandle(handle, kBankEventAccess, type, UserMode, object, information);
}

// A system thread's object, which stands for any object that is not an event.
PVOID EndedThreadObject()
{
    HANDLE handle = nullptr;
    EXPECT_EQ(PsCreateSystemThread(
                  &handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_SUCCESS);
    PVOID thread = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *PsThreadType, KernelMode, &thread, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    return thread;
}

TEST(EventObjects, AUserModeReferenceChecksTheHandleItsTypeAndItsAccess)
{
    kernel::LocalProcessCaller process;
    kernel::CallerScope scope(process);
    PVOID thread = EndedThreadObject();
    HANDLE event = process.CreateEvent(kBankEventAccess);
    HANDLE kernelHandle = nullptr;
    ASSERT_EQ(PsCreateSystemThread(
                  &kernelHandle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_SUCCESS);

    struct Case {
        const char *name;
        HANDLE handle;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"an event with the access", event, STATUS_SUCCESS},
        {"an event without modify access", process.CreateEvent(SYNCHRONIZE), STATUS_ACCESS_DENIED},
        {"an event without synchronize access", process.CreateEvent(EVENT_MODIFY_STATE), STATUS_ACCESS_DENIED},
        {"not an event", process.OpenObject(thread, THREAD_ALL_ACCESS), STATUS_OBJECT_TYPE_MISMATCH},
        {"a handle the process does not have", reinterpret_cast<HANDLE>(0x4000), STATUS_INVALID_HANDLE},
        {"a kernel handle", kernelHandle, STATUS_INVALID_HANDLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PVOID object = reinterpret_cast<PVOID>(1);
        OBJECT_HANDLE_INFORMATION information{};
        ASSERT_EQ(ReferenceFromUserMode(c.handle, *ExEventObjectType, &object, &information), c.status);
        if (NT_SUCCESS(c.status)) {
            EXPECT_EQ(information.GrantedAccess, kBankEventAccess);
            EXPECT_EQ(kernel::ObjectReferenceCount(object), 2) << "the handle's and the kernel's";
            ObDereferenceObject(object);
        } else {
            EXPECT_EQ(object, nullptr);
        }
    }
    // A process handle means nothing in kernel mode, and nothing to a process that is not its owner.
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(event, 0, *ExEventObjectType, KernelMode, &object, nullptr),
              STATUS_INVALID_HANDLE);
    {
        kernel::LocalProcessCaller other;
        kernel::CallerScope otherScope(other);
        EXPECT_EQ(ReferenceFromUserMode(event, *ExEventObjectType, &object), STATUS_INVALID_HANDLE);
    }
    {
        kernel::CallerScope system(kernel::SystemProcess());
        EXPECT_EQ(ReferenceFromUserMode(event, *ExEventObjectType, &object), STATUS_INVALID_HANDLE);
    }
    EXPECT_EQ(ZwClose(kernelHandle), STATUS_SUCCESS);
    ObDereferenceObject(thread);
}

TEST(EventObjects, TheKernelsReferenceKeepsTheEventAfterTheProcessClosesItsHandle)
{
    kernel::LocalProcessCaller process;
    kernel::CallerScope scope(process);
    PKEVENT event = nullptr;
    HANDLE handle = process.CreateEvent(kBankEventAccess, &event);
    EXPECT_EQ(kernel::ObjectReferenceCount(event), 1);

    PVOID object = nullptr;
    ASSERT_EQ(ReferenceFromUserMode(handle, *ExEventObjectType, &object), STATUS_SUCCESS);
    EXPECT_EQ(object, event);
    EXPECT_EQ(process.CloseHandle(handle), STATUS_SUCCESS);
    EXPECT_EQ(process.CloseHandle(handle), STATUS_INVALID_HANDLE);
    EXPECT_EQ(kernel::ObjectReferenceCount(event), 1);

    // A synchronization event, as a process's auto-reset event: one wait consumes one signal.
    KeSetEvent(event, IO_SOUND_INCREMENT, FALSE);
    LARGE_INTEGER now{};
    EXPECT_EQ(KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &now), STATUS_WAIT_0);
    EXPECT_EQ(KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &now), STATUS_TIMEOUT);

    ObDereferenceObject(object);
    EXPECT_EQ(kernel::ObjectReferenceCount(event), 0);
}

TEST(EventObjects, AProcessThatEndsClosesItsHandles)
{
    PKEVENT event = nullptr;
    PVOID object = nullptr;
    {
        kernel::LocalProcessCaller process;
        kernel::CallerScope scope(process);
        HANDLE handle = process.CreateEvent(kBankEventAccess, &event);
        ASSERT_EQ(ReferenceFromUserMode(handle, *ExEventObjectType, &object), STATUS_SUCCESS);
        process.CreateEvent(kBankEventAccess);
    }
    EXPECT_EQ(kernel::ObjectReferenceCount(event), 1);
    ObDereferenceObject(object);
    EXPECT_EQ(kernel::ObjectReferenceCount(event), 0);
}

class CountingSignal final : public kernel::OutsideSignal {
public:
    explicit CountingSignal(std::atomic<int> &count) : count_(count) {}
    void Signalled() noexcept override { count_++; }

private:
    std::atomic<int> &count_;
};

TEST(EventObjects, EverySetOfAnEventWithAnOutsideSignalReachesItAndNoOtherEventDoes)
{
    std::atomic<int> signals{0};
    PKEVENT event = kernel::CreateEventObject(SynchronizationEvent, std::make_unique<CountingSignal>(signals));
    KeSetEvent(event, IO_SOUND_INCREMENT, FALSE);
    KeSetEvent(event, IO_SOUND_INCREMENT, FALSE); // already signalled: the outside hears it again
    EXPECT_EQ(signals, 2);
    LARGE_INTEGER now{};
    EXPECT_EQ(KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &now), STATUS_WAIT_0);

    // An event in memory that held anything before is an ordinary event once initialized.
    alignas(KEVENT) unsigned char memory[sizeof(KEVENT)];
    std::memset(memory, 0xFF, sizeof(memory));
    PKEVENT plain = reinterpret_cast<PKEVENT>(memory);
    KeInitializeEvent(plain, NotificationEvent, FALSE);
    KeSetEvent(plain, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeReadStateEvent(plain), 1);
    EXPECT_EQ(signals, 2);
    ObDereferenceObject(event);
}

} // namespace
