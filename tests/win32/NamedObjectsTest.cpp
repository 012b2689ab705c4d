// Named events and mutexes through the Win32 functions, kept by the machine's device host.
// Their crossing into other processes is shown with real processes where the host's services
// and the single-instance lock are tested.
#include "HostMachine.h"

#include <thread>

namespace {

class NamedObjects : public HostMachine {};

TEST_F(NamedObjects, AnEventOfANameIsOneEvent)
{
    OwnedHandle first(CreateEventW(nullptr, FALSE, FALSE, u"VexloTestEvent"));
    ASSERT_TRUE(first) << GetLastError();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    OwnedHandle second(CreateEventW(nullptr, TRUE, TRUE, u"VexloTestEvent"));
    ASSERT_TRUE(second);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_NE(first.get(), second.get());

    // The creator's kind and state hold: auto-reset, not signalled.
    EXPECT_EQ(WaitForSingleObject(second.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(SetEvent(second.get()));
    EXPECT_EQ(WaitForSingleObject(first.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(second.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "one wait took the signal";

    OwnedHandle opened(OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, u"VexloTestEvent"));
    ASSERT_TRUE(opened);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"vexlotestevent"), nullptr) << "names keep their case";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(NamedObjects, ANameBelongsToOneKindOfObject)
{
    OwnedHandle mutex(CreateMutexExW(nullptr, u"VexloTestName", 0, MUTEX_ALL_ACCESS));
    ASSERT_TRUE(mutex) << GetLastError();
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"VexloTestName"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    OwnedHandle event(CreateEventW(nullptr, FALSE, FALSE, u"VexloTestOther"));
    EXPECT_EQ(CreateMutexExW(nullptr, u"VexloTestOther", 0, MUTEX_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// The result of a wait on `mutex` from a thread of its own.
DWORD WaitFromAnotherThread(HANDLE mutex, DWORD milliseconds)
{
    DWORD result = WAIT_FAILED;
    std::thread([&] {
        result = WaitForSingleObjectEx(mutex, milliseconds, FALSE);
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
            ReleaseMutex(mutex);
        }
    }).join();
    return result;
}

TEST_F(NamedObjects, AMutexIsOwnedByAThreadAsOftenAsItAcquires)
{
    OwnedHandle mutex(CreateMutexExW(nullptr, u"VexloTestMutex", 0, MUTEX_ALL_ACCESS));
    ASSERT_TRUE(mutex) << GetLastError();
    ASSERT_EQ(WaitForSingleObjectEx(mutex.get(), 0, FALSE), static_cast<DWORD>(WAIT_OBJECT_0));
    ASSERT_EQ(WaitForSingleObjectEx(mutex.get(), 0, FALSE), static_cast<DWORD>(WAIT_OBJECT_0)) << "recursively";
    EXPECT_EQ(WaitFromAnotherThread(mutex.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitFromAnotherThread(mutex.get(), 50), static_cast<DWORD>(WAIT_TIMEOUT));

    ASSERT_TRUE(ReleaseMutex(mutex.get()));
    EXPECT_EQ(WaitFromAnotherThread(mutex.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "still held once";
    ASSERT_TRUE(ReleaseMutex(mutex.get()));
    EXPECT_EQ(WaitFromAnotherThread(mutex.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));

    EXPECT_FALSE(ReleaseMutex(mutex.get())) << "released by a thread that does not own it";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
}

TEST_F(NamedObjects, AWaitingThreadGetsTheMutexWhenItIsReleased)
{
    OwnedHandle mutex(CreateMutexExW(nullptr, nullptr, CREATE_MUTEX_INITIAL_OWNER, MUTEX_ALL_ACCESS));
    ASSERT_TRUE(mutex) << GetLastError();
    DWORD result = WAIT_FAILED;
    std::thread waiter([&] {
        result = WaitForSingleObjectEx(mutex.get(), 10'000, FALSE);
        ReleaseMutex(mutex.get());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(ReleaseMutex(mutex.get()));
    waiter.join();
    EXPECT_EQ(result, static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST_F(NamedObjects, AThreadThatEndsOwningAMutexAbandonsIt)
{
    OwnedHandle mutex(CreateMutexExW(nullptr, u"VexloTestAbandoned", 0, MUTEX_ALL_ACCESS));
    ASSERT_TRUE(mutex) << GetLastError();
    std::thread([&] {
        EXPECT_EQ(WaitForSingleObjectEx(mutex.get(), 0, FALSE), static_cast<DWORD>(WAIT_OBJECT_0));
    }).join();
    EXPECT_EQ(WaitForSingleObjectEx(mutex.get(), 5000, FALSE), static_cast<DWORD>(WAIT_ABANDONED));
    EXPECT_EQ(WaitForSingleObjectEx(mutex.get(), 0, FALSE), static_cast<DWORD>(WAIT_OBJECT_0)) << "told once";
    ReleaseMutex(mutex.get());
    ReleaseMutex(mutex.get());
}

TEST_F(NamedObjects, AMutexIsWaitedForAlone)
{
    OwnedHandle mutex(CreateMutexExW(nullptr, nullptr, 0, MUTEX_ALL_ACCESS));
    OwnedHandle event(CreateEventW(nullptr, TRUE, TRUE, nullptr));
    const HANDLE both[] = {mutex.get(), event.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

} // namespace
