// A framework I/O queue. Sequential and parallel queues present requests on their own
// dispatch thread, at passive level in the system process; a power-managed queue holds its
// requests while the device is out of D0. A manual queue only holds requests until the driver
// retrieves them.
#pragma once

#include "Object.h"

#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

namespace kernel {

class FxDevice;
class FxFileObject;
class FxRequest;

class FxQueue final : public FxObject {
public:
    FxQueue(FxDevice *device, const WDF_IO_QUEUE_CONFIG &config);

    FxDevice *Device() const { return device_; }
    bool IsPowerManaged() const { return powerManaged_; }

    void Start();
    void Enqueue(FxRequest *request);
    void SetPowered(bool powered);
    // The driver completed a request this queue presented.
    void RequestDone(FxRequest *request);

    // The driver hands a request this queue presented to another queue of the device.
    NTSTATUS Forward(FxRequest *request, FxQueue *destination);
    // The oldest request of a manual queue, now presented to the driver.
    NTSTATUS RetrieveNext(FxRequest **request);
    // Completes the held requests of a file object with STATUS_CANCELLED, as at its cleanup.
    void CancelFileRequests(FxFileObject *file);
    // The device is gone: held requests, and every later one, complete with STATUS_DELETE_PENDING;
    // what the driver already took from the queue it still completes itself.
    void Purge();
    // Waits until the driver has completed every request this queue presented.
    void WaitForPresented();

private:
    ~FxQueue() override = default;
    void OnDelete() override;
    void DispatchLoop();
    void Present(FxRequest *request);

    FxDevice *device_;
    WDF_IO_QUEUE_CONFIG config_;
    bool powerManaged_;

    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<FxRequest *> pending_;
    std::vector<FxRequest *> presented_; // presented to the driver and not completed or forwarded
    bool powered_ = false;
    bool stopping_ = false;
    bool purged_ = false;
    std::thread dispatcher_;
};

} // namespace kernel
