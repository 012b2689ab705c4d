// Threads made by CreateThread: their routine, id and exit code, their end as a wait, and their
// priorities.
#include "OwnedHandle.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <semaphore>

namespace {

struct Started {
    std::binary_semaphore mayEnd{0};
    std::binary_semaphore prioritiesSet{0};
    std::atomic<DWORD> idSeen{0};
    std::atomic<int> niceSeen{0};
    std::atomic<BOOL> raised{FALSE};
    std::atomic<DWORD> raiseError{0};
};

DWORD WINAPI WaitThenReturn(LPVOID parameter)
{
    auto *started = static_cast<Started *>(parameter);
    started->idSeen = GetCurrentThreadId();
    started->mayEnd.acquire();
    return 42;
}

TEST(Threads, TheHandleIsSignalledWhenTheRoutineHasReturned)
{
    Started started;
    DWORD id = 0;
    OwnedHandle thread(CreateThread(nullptr, 0, WaitThenReturn, &started, 0, &id));
    ASSERT_TRUE(thread) << GetLastError();
    EXPECT_NE(id, 0u);
    EXPECT_EQ(GetThreadId(thread.get()), id);

    DWORD code = 0;
    EXPECT_EQ(WaitForSingleObject(thread.get(), 20), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));

    started.mayEnd.release();
    EXPECT_EQ(WaitForSingleObject(thread.get(), 5000), WAIT_OBJECT_0);
    EXPECT_EQ(started.idSeen.load(), id) << "the id CreateThread gave is the thread's own";
    ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(code, 42u);
    EXPECT_EQ(WaitForSingleObject(thread.get(), 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
}

// Set when a frame that ExitThread leaves is unwound after all.
std::atomic<bool> unwound{false};

struct NoticesUnwinding {
    ~NoticesUnwinding() { unwound = true; }
};

[[noreturn]] void EndFromDeepInside(DWORD code)
{
    NoticesUnwinding frame;
    ExitThread(code);
}

DWORD WINAPI ExitEarly(LPVOID)
{
    EndFromDeepInside(9);
}

TEST(Threads, ExitThreadEndsTheThreadWithItsCodeLeavingItsFrames)
{
    OwnedHandle thread(CreateThread(nullptr, 0, ExitEarly, nullptr, 0, nullptr));
    ASSERT_TRUE(thread) << GetLastError();
    ASSERT_EQ(WaitForSingleObject(thread.get(), 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread.get(), &code));
    EXPECT_EQ(code, 9u);
    EXPECT_FALSE(unwound.load()) << "the system ends a thread without running its frames' destructors";
}

TEST(Threads, AnEndedThreadCanBeWaitedOnAmongOtherObjects)
{
    Started started;
    OwnedHandle thread(CreateThread(nullptr, 0, WaitThenReturn, &started, 0, nullptr));
    OwnedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(thread && event);
    started.mayEnd.release();
    const HANDLE both[] = {event.get(), thread.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 5000), WAIT_OBJECT_0 + 1);
}

TEST(Threads, CreationRefusesWhatItCannotDo)
{
    Started started;
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(CreateThread(nullptr, 0, WaitThenReturn, &started, CREATE_SUSPENDED, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

DWORD WINAPI LowerThenRaise(LPVOID parameter)
{
    auto *started = static_cast<Started *>(parameter);
    if (SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST)) {
        started->niceSeen = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    }
    started->raised = SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    started->raiseError = GetLastError();
    started->prioritiesSet.release();
    started->mayEnd.acquire();
    return 0;
}

TEST(Threads, PrioritiesReachTheScheduler)
{
    Started started;
    OwnedHandle thread(CreateThread(nullptr, 0, LowerThenRaise, &started, 0, nullptr));
    ASSERT_TRUE(thread);
    started.prioritiesSet.acquire();
    EXPECT_EQ(started.niceSeen.load(), 10) << "lowest priority runs at niceness 10";
    if (::geteuid() == 0) {
        EXPECT_TRUE(started.raised.load());
        EXPECT_EQ(GetThreadPriority(thread.get()), THREAD_PRIORITY_TIME_CRITICAL);
    } else {
        // Without the right to raise it, the thread is told, and keeps the level it had.
        EXPECT_FALSE(started.raised.load());
        EXPECT_EQ(started.raiseError.load(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        EXPECT_EQ(GetThreadPriority(thread.get()), THREAD_PRIORITY_LOWEST);
    }
    EXPECT_FALSE(SetThreadPriority(thread.get(), 7)) << "not a level of a normal process";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    started.mayEnd.release();
    EXPECT_EQ(WaitForSingleObject(thread.get(), 5000), WAIT_OBJECT_0);
}

} // namespace
