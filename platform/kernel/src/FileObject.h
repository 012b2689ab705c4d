// A framework file object: one per open handle, with the driver's FILE_CONTEXT attached.
#pragma once

#include "Object.h"

#include <condition_variable>

namespace kernel {

class FxDevice;

class FxFileObject final : public FxObject {
public:
    explicit FxFileObject(FxDevice *device);

    FxDevice *Device() const { return device_; }

    // Requests in flight on this file object; close waits until none is left, as the system
    // sends the close only after the last reference to the file object is gone.
    void BeginRequest();
    void EndRequest();
    void WaitForRequests();

private:
    ~FxFileObject() override = default;

    FxDevice *device_;
    std::mutex lock_;
    std::condition_variable idle_;
    ULONG outstanding_ = 0;
};

} // namespace kernel
