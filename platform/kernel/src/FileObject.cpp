#include "FileObject.h"

#include "Device.h"

namespace kernel {

FxFileObject::FxFileObject(FxDevice *device) : FxObject(FxType::FileObject, device), device_(device)
{
}

bool FxFileObject::BeginRequest()
{
    std::lock_guard lock(lock_);
    if (cleanedUp_) {
        return false;
    }
    ++outstanding_;
    return true;
}

void FxFileObject::BeginCleanup()
{
    std::lock_guard lock(lock_);
    cleanedUp_ = true;
}

bool FxFileObject::CleanedUp() const
{
    std::lock_guard lock(lock_);
    return cleanedUp_;
}

void FxFileObject::EndRequest()
{
    std::lock_guard lock(lock_);
    if (--outstanding_ == 0) {
        idle_.notify_all();
    }
}

void FxFileObject::WaitForRequests()
{
    std::unique_lock lock(lock_);
    idle_.wait(lock, [this] { return outstanding_ == 0; });
}

} // namespace kernel

extern "C" WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject)
{
    auto *file = kernel::FxObject::FromHandle<kernel::FxFileObject>(FileObject, kernel::FxType::FileObject);
    return static_cast<WDFDEVICE>(file->Device()->Handle());
}
