#include <ntddk.h>

#include <kernel/Caller.h>

#include <gtest/gtest.h>

#include <atomic>

namespace {

struct Observed {
    KIRQL irql = 0xFF;
    HANDLE process = nullptr;
    KEVENT go;
    bool terminateEarly = false;
    std::atomic<bool> ranPastTermination{false};
};

VOID ObservingRoutine(PVOID context)
{
    auto *observed = static_cast<Observed *>(context);
    observed->irql = KeGetCurrentIrql();
    observed->process = PsGetCurrentProcessId();
    KeWaitForSingleObject(&observed->go, Executive, KernelMode, FALSE, nullptr);
    if (observed->terminateEarly) {
        PsTerminateSystemThread(STATUS_SUCCESS);
        observed->ranPastTermination = true;
    }
}

// A thread started on the routine, with a referenced thread object as the driver keeps one.
struct StartedThread {
    explicit StartedThread(Observed &observed)
    {
        KeInitializeEvent(&observed.go, NotificationEvent, FALSE);
        status =
            PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, &clientId, ObservingRoutine, &observed);
        if (NT_SUCCESS(status)) {
            status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                               reinterpret_cast<PVOID *>(&thread), nullptr);
        }
    }

    NTSTATUS status;
    HANDLE handle = nullptr;
    CLIENT_ID clientId{};
    PKTHREAD thread = nullptr;
};

TEST(SystemThreads, RunAtPassiveLevelInTheSystemProcessWhoeverCreatesThem)
{
    kernel::LocalProcessCaller client;
    kernel::CallerScope inClient(client);
    Observed observed;
    StartedThread started(observed);
    ASSERT_EQ(started.status, STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(started.handle), STATUS_SUCCESS);

    KeSetEvent(&observed.go, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(started.thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(observed.irql, PASSIVE_LEVEL);
    EXPECT_EQ(observed.process, kernel::SystemProcess().ProcessId());
    EXPECT_EQ(started.clientId.UniqueProcess, kernel::SystemProcess().ProcessId());
    EXPECT_NE(started.clientId.UniqueThread, nullptr);
    ObDereferenceObject(started.thread);
}

TEST(SystemThreads, TheThreadObjectIsSignalledOnlyWhenTheThreadEnds)
{
    for (bool terminateEarly : {false, true}) {
        SCOPED_TRACE(terminateEarly ? "PsTerminateSystemThread" : "return from the routine");
        Observed observed;
        observed.terminateEarly = terminateEarly;
        StartedThread started(observed);
        ASSERT_EQ(started.status, STATUS_SUCCESS);
        ZwClose(started.handle);

        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        EXPECT_EQ(KeWaitForSingleObject(started.thread, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
        KeSetEvent(&observed.go, IO_NO_INCREMENT, FALSE);
        EXPECT_EQ(KeWaitForSingleObject(started.thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(KeWaitForSingleObject(started.thread, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS)
            << "an ended thread stays signalled";
        EXPECT_FALSE(observed.ranPastTermination.load());
        ObDereferenceObject(started.thread);
    }
}

TEST(SystemThreads, HandlesGiveReferencesToKernelModeCallersOnly)
{
    Observed observed;
    StartedThread started(observed);
    ASSERT_EQ(started.status, STATUS_SUCCESS);

    struct Case {
        const char *name;
        HANDLE handle;
        KPROCESSOR_MODE mode;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"kernel-mode caller", started.handle, KernelMode, STATUS_SUCCESS},
        {"user-mode caller", started.handle, UserMode, STATUS_INVALID_HANDLE},
        {"handle of a process", reinterpret_cast<HANDLE>(0x40), KernelMode, STATUS_INVALID_HANDLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PVOID object = nullptr;
        OBJECT_HANDLE_INFORMATION information{};
        EXPECT_EQ(ObReferenceObjectByHandle(c.handle, SYNCHRONIZE, *PsThreadType, c.mode, &object, &information),
                  c.status);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(object, started.thread);
            EXPECT_EQ(information.GrantedAccess, static_cast<ACCESS_MASK>(THREAD_ALL_ACCESS));
            ObDereferenceObject(object);
        } else {
            EXPECT_EQ(object, nullptr);
        }
    }

    EXPECT_EQ(ZwClose(started.handle), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(started.handle), STATUS_INVALID_HANDLE);
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(started.handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_INVALID_HANDLE);

    // The reference outlives the handle.
    KeSetEvent(&observed.go, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(started.thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(started.thread);
}

TEST(SystemThreads, OnlyASystemThreadCanTerminateItself)
{
    EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER);
}

TEST(SystemThreads, CreationNeedsAHandleARoutineAndTheSystemProcess)
{
    HANDLE handle;
    EXPECT_EQ(PsCreateSystemThread(nullptr, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ObservingRoutine, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, reinterpret_cast<HANDLE>(-1), nullptr,
                                   ObservingRoutine, nullptr),
              STATUS_INVALID_PARAMETER);
}

} // namespace
