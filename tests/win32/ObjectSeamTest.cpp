// Kinds of object that join the handle table through the object model: one without a
// descriptor that waits alone, one whose acquisition is abandoned, one that cannot be waited on.
#include "OwnedHandle.h"

#include <win32/HandleTable.h>

#include <gtest/gtest.h>

#include <sys/eventfd.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace {

using std::chrono::milliseconds;
using win32::Acquisition;
using win32::Deadline;
using win32::WaitStatus;

constexpr DWORD kBound = 10'000;

// A gate that a wait passes once per opening, with no descriptor to poll.
class Gate final : public win32::Waitable {
public:
    void Open()
    {
        std::lock_guard<std::mutex> hold(lock_);
        open_ = true;
        changed_.notify_all();
    }

    Acquisition TryAcquire() override
    {
        std::lock_guard<std::mutex> hold(lock_);
        return std::exchange(open_, false) ? Acquisition::Acquired : Acquisition::NotSignalled;
    }
    void Restore() override { Open(); }
    int PollDescriptor() const override { return -1; }

    WaitStatus WaitAlone(const Deadline &deadline) override
    {
        std::unique_lock<std::mutex> hold(lock_);
        while (!open_) {
            timespec storage;
            const timespec *left = deadline.Left(storage);
            if (left == nullptr) {
                changed_.wait(hold);
            } else if (left->tv_sec == 0 && left->tv_nsec == 0) {
                return WaitStatus::TimedOut;
            } else {
                changed_.wait_for(hold, std::chrono::seconds(left->tv_sec) + std::chrono::nanoseconds(left->tv_nsec));
            }
        }
        open_ = false;
        return WaitStatus::Signalled;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
};

// A pollable object whose every acquisition is abandoned, as a mutex whose owner died; it
// counts what a wait gives back.
class AbandonedOnce final : public win32::Waitable {
public:
    AbandonedOnce() : counter_(::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~AbandonedOnce() override { ::close(counter_); }

    Acquisition TryAcquire() override
    {
        eventfd_t value;
        return ::eventfd_read(counter_, &value) == 0 ? Acquisition::Abandoned : Acquisition::NotSignalled;
    }
    void Restore() override
    {
        ++restores;
        ::eventfd_write(counter_, 1);
    }
    int PollDescriptor() const override { return counter_; }

    int restores = 0;

private:
    int counter_;
};

// A pollable object that says when a wait first looks at it, which is after the wait took its
// reference to it.
class Watched final : public win32::Waitable {
public:
    Watched() : counter_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Watched() override { ::close(counter_); }

    void Set() { ::eventfd_write(counter_, 1); }

    Acquisition TryAcquire() override
    {
        eventfd_t value;
        return ::eventfd_read(counter_, &value) == 0 ? Acquisition::Acquired : Acquisition::NotSignalled;
    }
    void Restore() override { Set(); }
    int PollDescriptor() const override
    {
        std::call_once(firstLook_, [&] { looked.set_value(); });
        return counter_;
    }

    mutable std::promise<void> looked;

private:
    int counter_;
    mutable std::once_flag firstLook_;
};

class Inert final : public win32::Object {};

HANDLE Insert(std::shared_ptr<win32::Object> object, DWORD access = SYNCHRONIZE)
{
    return win32::HandleTable::Process().Insert(std::move(object), access);
}

TEST(ObjectSeam, AnObjectWithoutADescriptorWaitsAlone)
{
    auto gate = std::make_shared<Gate>();
    OwnedHandle handle(Insert(gate));
    EXPECT_EQ(WaitForSingleObject(handle.get(), 0), WAIT_TIMEOUT);
    HANDLE one = handle.get();
    EXPECT_EQ(WaitForMultipleObjects(1, &one, TRUE, 0), WAIT_TIMEOUT);
    auto waiter = std::async(std::launch::async, [&] { return WaitForSingleObject(handle.get(), kBound); });
    std::this_thread::sleep_for(milliseconds(20));
    gate->Open();
    ASSERT_EQ(waiter.wait_for(milliseconds(kBound)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
    gate->Open();
    EXPECT_EQ(WaitForMultipleObjects(1, &one, FALSE, 0), WAIT_OBJECT_0);
}

TEST(ObjectSeam, AnObjectWithoutADescriptorIsRefusedAmongOthers)
{
    auto gate = std::make_shared<Gate>();
    gate->Open();
    OwnedHandle handle(Insert(gate));
    OwnedHandle event = NewEvent(false, true);
    HANDLE handles[] = {event.get(), handle.get()};
    for (BOOL waitAll : {FALSE, TRUE}) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForMultipleObjects(2, handles, waitAll, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    }
    EXPECT_EQ(gate->TryAcquire(), Acquisition::Acquired) << "a refused wait takes nothing";
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
}

TEST(ObjectSeam, AnAbandonedAcquisitionIsReportedAtItsIndex)
{
    struct Case {
        const char *name;
        bool waitAll;
        bool eventSet;
        DWORD expected;
        DWORD eventAfter;
    };
    const Case cases[] = {
        {"any, after an unsignalled event", false, false, WAIT_ABANDONED_0 + 1, WAIT_TIMEOUT},
        {"any, after a signalled event", false, true, WAIT_OBJECT_0, WAIT_TIMEOUT},
        {"all", true, true, WAIT_ABANDONED_0 + 1, WAIT_TIMEOUT},
    };
    for (const Case &wait : cases) {
        SCOPED_TRACE(wait.name);
        OwnedHandle event = NewEvent(false, wait.eventSet);
        OwnedHandle abandoned(Insert(std::make_shared<AbandonedOnce>()));
        HANDLE handles[] = {event.get(), abandoned.get()};
        EXPECT_EQ(WaitForMultipleObjects(2, handles, wait.waitAll, 0), wait.expected);
        EXPECT_EQ(WaitForSingleObject(event.get(), 0), wait.eventAfter);
    }
    OwnedHandle alone(Insert(std::make_shared<AbandonedOnce>()));
    EXPECT_EQ(WaitForSingleObject(alone.get(), 0), WAIT_ABANDONED);
    EXPECT_EQ(WaitForSingleObject(alone.get(), 0), WAIT_TIMEOUT);
}

TEST(ObjectSeam, AWaitForAllGivesBackWhatItTookWhenOneIsMissing)
{
    auto taken = std::make_shared<AbandonedOnce>();
    OwnedHandle first(Insert(taken));
    OwnedHandle missing = NewEvent(false, false);
    HANDLE handles[] = {first.get(), missing.get()};
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 0), WAIT_TIMEOUT);
    EXPECT_GE(taken->restores, 1);
    EXPECT_EQ(WaitForSingleObject(first.get(), 0), WAIT_ABANDONED) << "still signalled";
}

TEST(ObjectSeam, AnObjectClosedWhileAThreadWaitsOnItLivesUntilTheWaitEnds)
{
    auto watched = std::make_shared<Watched>();
    std::future<void> looked = watched->looked.get_future();
    HANDLE handle = Insert(watched);
    auto waiter = std::async(std::launch::async, [handle] { return WaitForSingleObject(handle, kBound); });
    ASSERT_EQ(looked.wait_for(milliseconds(kBound)), std::future_status::ready);
    ASSERT_TRUE(CloseHandle(handle));
    std::weak_ptr<Watched> alive = watched;
    watched->Set();
    watched.reset();
    ASSERT_EQ(waiter.wait_for(milliseconds(kBound)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), WAIT_OBJECT_0);
    EXPECT_TRUE(alive.expired()) << "the wait let go of it";
}

TEST(ObjectSeam, AnObjectThatIsNotWaitableIsRefusedByWaitsAndEventCalls)
{
    auto inert = std::make_shared<Inert>();
    std::weak_ptr<Inert> alive = inert;
    HANDLE handle = Insert(std::move(inert), SYNCHRONIZE | EVENT_MODIFY_STATE);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForMultipleObjects(1, &handle, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEvent(handle));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(alive.expired());
    EXPECT_TRUE(CloseHandle(handle));
    EXPECT_TRUE(alive.expired()) << "the handle held the last reference";
}

} // namespace
