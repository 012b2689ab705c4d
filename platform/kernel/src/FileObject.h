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
    // sends the close only after the last reference to the file object is gone. Once the
    // cleanup has begun no request begins: the handle it would name is gone.
    bool BeginRequest();
    void EndRequest();
    void WaitForRequests();
    void BeginCleanup();
    // Queues cancel a request of a cleaned-up file object rather than hold it: the cleanup's
    // cancellation may have passed before the request arrived.
    bool CleanedUp() const;

private:
    ~FxFileObject() override = default;

    FxDevice *device_;
    mutable std::mutex lock_;
    std::condition_variable idle_;
    ULONG outstanding_ = 0;
    bool cleanedUp_ = false;
};

} // namespace kernel
