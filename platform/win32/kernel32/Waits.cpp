// Waits on one or several objects. Every wait blocks in ppoll on the objects' descriptors until
// one may be signalled or the deadline passes; nothing polls on a timer. Alertable waits are
// accepted but nothing here queues APCs or I/O completion routines, so they never end with
// WAIT_IO_COMPLETION.
#include <win32/HandleTable.h>

#include <win32/LastError.h>
#include <win32/MessageWait.h>

#include <poll.h>

#include <array>
#include <cerrno>
#include <span>

namespace win32 {

namespace {

// Blocks in ppoll; false with the last error set when ppoll fails for another reason than a signal.
bool Block(std::span<pollfd> descriptors, const Deadline &deadline)
{
    timespec left;
    if (::ppoll(descriptors.data(), descriptors.size(), deadline.Left(left), nullptr) < 0 && errno != EINTR) {
        SetLastError(ErrorFromErrno(errno));
        return false;
    }
    return true;
}

WaitStatus StatusOf(Acquisition taken)
{
    return taken == Acquisition::Abandoned ? WaitStatus::Abandoned : WaitStatus::Signalled;
}

// The lowest index whose object TryAcquire takes. ppoll comes first: it returns at once while an
// object is readable, so a wait whose object is signalled already costs one call, and only the
// objects it found readable are tried; one that is not readable is not signalled.
WaitStatus WaitForAny(std::span<Waitable *const> objects, std::span<pollfd> descriptors, const Deadline &deadline,
                      size_t &index)
{
    for (;;) {
        for (pollfd &descriptor : descriptors) {
            descriptor.revents = 0;
        }
        if (!Block(descriptors, deadline)) {
            return WaitStatus::Failed;
        }
        for (index = 0; index < objects.size(); ++index) {
            if (descriptors[index].revents == 0) {
                continue;
            }
            Acquisition taken = objects[index]->TryAcquire();
            if (taken != Acquisition::NotSignalled) {
                return StatusOf(taken);
            }
        }
        if (deadline.Passed()) {
            return WaitStatus::TimedOut;
        }
    }
}

// Takes every object or none; `abandoned` is the lowest index of an abandoned one, if any.
bool TakeAll(std::span<Waitable *const> objects, std::optional<size_t> &abandoned)
{
    std::lock_guard<std::mutex> hold(SignalLock());
    abandoned.reset();
    for (size_t i = 0; i < objects.size(); ++i) {
        Acquisition taken = objects[i]->TryAcquire();
        if (taken == Acquisition::NotSignalled) {
            while (i-- > 0) {
                objects[i]->Restore();
            }
            return false;
        }
        if (taken == Acquisition::Abandoned && !abandoned) {
            abandoned = i;
        }
    }
    return true;
}

// The descriptors of `all` that do not poll readable now, copied to `unsignalled`; all of them
// when the probe itself was interrupted.
size_t NotReadable(std::span<pollfd> all, std::span<pollfd> unsignalled)
{
    for (pollfd &descriptor : all) {
        descriptor.revents = 0;
    }
    const timespec now{0, 0};
    bool probed = ::ppoll(all.data(), all.size(), &now, nullptr) >= 0;
    size_t count = 0;
    for (const pollfd &descriptor : all) {
        if (!probed || (descriptor.revents & POLLIN) == 0) {
            unsignalled[count++] = {descriptor.fd, POLLIN, 0};
        }
    }
    return count;
}

WaitStatus WaitForAll(std::span<Waitable *const> objects, std::span<pollfd> descriptors, const Deadline &deadline,
                      size_t &index)
{
    std::array<pollfd, MAXIMUM_WAIT_OBJECTS> unsignalled;
    for (;;) {
        std::optional<size_t> abandoned;
        if (TakeAll(objects, abandoned)) {
            index = abandoned.value_or(0);
            return abandoned ? WaitStatus::Abandoned : WaitStatus::Signalled;
        }
        if (deadline.Passed()) {
            return WaitStatus::TimedOut;
        }
        // Sleeps until one of the objects that are not signalled now may become so: those that
        // are would wake every ppoll at once. None of them: another waiter took a signal between
        // the take and the probe, so the take is tried again.
        size_t waiting = NotReadable(descriptors, unsignalled);
        if (waiting > 0 && !Block({unsignalled.data(), waiting}, deadline)) {
            return WaitStatus::Failed;
        }
    }
}

DWORD ResultOf(WaitStatus status, size_t index)
{
    switch (status) {
    case WaitStatus::Signalled: return WAIT_OBJECT_0 + static_cast<DWORD>(index);
    case WaitStatus::Abandoned: return WAIT_ABANDONED_0 + static_cast<DWORD>(index);
    case WaitStatus::TimedOut: return WAIT_TIMEOUT;
    case WaitStatus::Failed: break;
    }
    return WAIT_FAILED;
}

// The condition of a wait for messages, as one more object of the wait: taking it takes nothing.
class ConditionObject final : public Waitable {
public:
    explicit ConditionObject(WaitCondition &condition) : condition_(condition) {}

    Acquisition TryAcquire() override { return condition_.Ready() ? Acquisition::Acquired : Acquisition::NotSignalled; }
    void Restore() override {}
    int PollDescriptor() const override { return condition_.Descriptor(); }

private:
    WaitCondition &condition_;
};

// The waits on several objects; `extra`, if any, stands after the handles.
DWORD WaitForObjects(std::span<const HANDLE> handles, bool waitAll, DWORD milliseconds, Waitable *extra)
{
    Deadline deadline = Deadline::After(milliseconds);
    // Held for the length of the wait, so that a handle closed meanwhile leaves its object alive.
    std::array<std::shared_ptr<Waitable>, MAXIMUM_WAIT_OBJECTS> held;
    std::array<Waitable *, MAXIMUM_WAIT_OBJECTS> objects;
    std::array<pollfd, MAXIMUM_WAIT_OBJECTS> descriptors;
    const size_t count = handles.size() + (extra != nullptr ? 1 : 0);
    bool waitsAlone = false;
    for (size_t i = 0; i < count; ++i) {
        if (i < handles.size()) {
            held[i] = HandleTable::Process().Reference<Waitable>(handles[i], SYNCHRONIZE);
            if (!held[i]) {
                return WAIT_FAILED;
            }
            // Taking one object twice in a wait for all has no meaning.
            for (size_t earlier = 0; waitAll && earlier < i; ++earlier) {
                if (held[earlier] == held[i]) {
                    return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
                }
            }
            objects[i] = held[i].get();
        } else {
            objects[i] = extra;
        }
        descriptors[i] = {objects[i]->PollDescriptor(), POLLIN, 0};
        waitsAlone = waitsAlone || descriptors[i].fd < 0;
    }
    if (count == 1) {
        return ResultOf(objects[0]->WaitAlone(deadline), 0);
    }
    if (waitsAlone) {
        // An object without a descriptor cannot share a ppoll with others.
        return Fail(ERROR_NOT_SUPPORTED, WAIT_FAILED);
    }
    std::span<Waitable *const> waited(objects.data(), count);
    std::span<pollfd> polled(descriptors.data(), count);
    size_t index = 0;
    WaitStatus status =
        waitAll ? WaitForAll(waited, polled, deadline, index) : WaitForAny(waited, polled, deadline, index);
    return ResultOf(status, index);
}

} // namespace

DWORD WaitForObjectsOrCondition(std::span<const HANDLE> handles, bool waitAll, DWORD milliseconds,
                                WaitCondition &condition)
{
    if (handles.size() >= MAXIMUM_WAIT_OBJECTS) {
        return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    }
    ConditionObject extra(condition);
    return WaitForObjects(handles, waitAll, milliseconds, &extra);
}

std::mutex &SignalLock()
{
    static std::mutex lock;
    return lock;
}

WaitStatus Waitable::WaitAlone(const Deadline &deadline)
{
    Waitable *self = this;
    pollfd descriptor{PollDescriptor(), POLLIN, 0};
    size_t index = 0;
    return WaitForAny({&self, 1}, {&descriptor, 1}, deadline, index);
}

} // namespace win32

using win32::HandleTable;
using win32::Waitable;

extern "C" DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL)
{
    std::shared_ptr<Waitable> object = HandleTable::Process().Reference<Waitable>(hHandle, SYNCHRONIZE);
    if (!object) {
        return WAIT_FAILED;
    }
    return win32::ResultOf(object->WaitAlone(win32::Deadline::After(dwMilliseconds)), 0);
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return WaitForSingleObjectEx(hHandle, dwMilliseconds, FALSE);
}

extern "C" DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll,
                                                 DWORD dwMilliseconds, BOOL)
{
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || lpHandles == nullptr) {
        return win32::Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    }
    return win32::WaitForObjects({lpHandles, nCount}, bWaitAll != FALSE, dwMilliseconds, nullptr);
}

extern "C" DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll,
                                               DWORD dwMilliseconds)
{
    return WaitForMultipleObjectsEx(nCount, lpHandles, bWaitAll, dwMilliseconds, FALSE);
}
