// Framework spin locks. Holders run at dispatch level; the lock itself is a mutex so that a
// preempted holder costs waiters a sleep rather than a spinning core.
#include "Irql.h"
#include "Object.h"
#include "Verifier.h"

namespace kernel {

namespace {

class FxSpinLock final : public FxObject {
public:
    explicit FxSpinLock(FxObject *parent) : FxObject(FxType::SpinLock, parent) {}

    void Acquire(const void *site)
    {
        KIRQL previous = RaiseIrql(DISPATCH_LEVEL);
        verifier::SpinLockAcquired(this, site);
        mutex_.lock();
        previousIrql_ = previous;
    }

    void Release()
    {
        verifier::SpinLockReleased(this);
        KIRQL previous = previousIrql_;
        mutex_.unlock();
        LowerIrql(previous);
    }

private:
    ~FxSpinLock() override = default;

    std::mutex mutex_;
    KIRQL previousIrql_ = PASSIVE_LEVEL;
};

FxSpinLock *SpinLockFromHandle(WDFSPINLOCK handle)
{
    return FxObject::FromHandle<FxSpinLock>(handle, FxType::SpinLock);
}

} // namespace

} // namespace kernel

using namespace kernel;

extern "C" NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK *SpinLock)
{
    if (SpinLock == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto *lock = new FxSpinLock(ParentFromAttributes(SpinLockAttributes));
    lock->SetCreationSite(__builtin_return_address(0));
    return CompleteCreation(lock, SpinLockAttributes, SpinLock);
}

extern "C" void WdfSpinLockAcquire(WDFSPINLOCK SpinLock)
{
    SpinLockFromHandle(SpinLock)->Acquire(__builtin_return_address(0));
}

extern "C" void WdfSpinLockRelease(WDFSPINLOCK SpinLock)
{
    SpinLockFromHandle(SpinLock)->Release();
}
