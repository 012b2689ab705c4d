// Framework wait locks: a synchronization event that starts signalled, so that acquiring is a
// wait and releasing a set. The owner is tracked, as the framework's verifier does, to stop on
// a recursive acquire or a release by a thread that does not hold the lock.
#include "BugCheck.h"
#include "Object.h"
#include "Verifier.h"

#include <atomic>
#include <thread>

namespace kernel {

namespace {

class FxWaitLock final : public FxObject {
public:
    explicit FxWaitLock(FxObject *parent) : FxObject(FxType::WaitLock, parent)
    {
        KeInitializeEvent(&event_, SynchronizationEvent, TRUE);
    }

    NTSTATUS Acquire(PLONGLONG timeout)
    {
        std::thread::id self = std::this_thread::get_id();
        if (owner_.load() == self) {
            BugCheck("wait lock %p acquired again by its owner", Handle());
        }
        bool test = timeout != nullptr && *timeout == 0;
        if (KeGetCurrentIrql() > (test ? DISPATCH_LEVEL : PASSIVE_LEVEL)) {
            BugCheck("WdfWaitLockAcquire at IRQL %u%s", KeGetCurrentIrql(), verifier::WhileHolding().c_str());
        }
        LARGE_INTEGER interval;
        if (timeout != nullptr) {
            interval.QuadPart = *timeout;
        }
        NTSTATUS status =
            KeWaitForSingleObject(&event_, Executive, KernelMode, FALSE, timeout != nullptr ? &interval : nullptr);
        if (status != STATUS_SUCCESS) {
            return STATUS_TIMEOUT;
        }
        owner_.store(self);
        return STATUS_SUCCESS;
    }

    void Release()
    {
        if (owner_.load() != std::this_thread::get_id()) {
            BugCheck("wait lock %p released by a thread that does not hold it", Handle());
        }
        owner_.store(std::thread::id());
        KeSetEvent(&event_, IO_NO_INCREMENT, FALSE);
    }

private:
    ~FxWaitLock() override = default;

    KEVENT event_;
    std::atomic<std::thread::id> owner_{};
};

FxWaitLock *WaitLockFromHandle(WDFWAITLOCK lock)
{
    return FxObject::FromHandle<FxWaitLock>(lock, FxType::WaitLock);
}

} // namespace

} // namespace kernel

using namespace kernel;

extern "C" NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK *Lock)
{
    if (Lock == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto *lock = new FxWaitLock(ParentFromAttributes(LockAttributes));
    lock->SetCreationSite(__builtin_return_address(0));
    return CompleteCreation(lock, LockAttributes, Lock);
}

extern "C" NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout)
{
    return WaitLockFromHandle(Lock)->Acquire(Timeout);
}

extern "C" VOID WdfWaitLockRelease(WDFWAITLOCK Lock)
{
    WaitLockFromHandle(Lock)->Release();
}
