// A framework request: the I/O manager creates it for one operation on a file object, the
// driver completes it, and the issuing thread waits for that completion.
#pragma once

#include "Object.h"

#include <kernel/Caller.h>

#include <condition_variable>
#include <thread>
#include <vector>

namespace kernel {

class FxFileObject;
class FxQueue;

class FxRequest final : public FxObject {
public:
    FxRequest(FxFileObject *file, Caller &caller, WDF_REQUEST_TYPE type);

    WDF_REQUEST_PARAMETERS &Parameters() { return parameters_; }
    FxFileObject *File() const { return file_; }
    Caller &RequestCaller() const { return caller_; }

    // Buffers as the transfer method lays them out: the system buffer holds buffered input
    // (and buffered output); the direct output is the caller's own buffer.
    void SetDeviceControlBuffers(ULONG code, const void *input, size_t inputLength, void *output, size_t outputLength);
    NTSTATUS RetrieveInputBuffer(size_t minimumLength, PVOID *buffer, size_t *length);
    NTSTATUS RetrieveOutputBuffer(size_t minimumLength, PVOID *buffer, size_t *length);

    // The I/O manager runs the caller-context hook between these two on the requesting thread;
    // the caller's unchecked buffers are reachable there only.
    void EnterCallerContext();
    void LeaveCallerContext();
    // Read names the input buffer (the driver reads it), Write the output.
    NTSTATUS RetrieveUnsafeUserBuffer(UserAccess access, size_t minimumLength, PVOID *buffer, size_t *length);
    NTSTATUS ProbeAndLockUserBuffer(PVOID buffer, size_t length, UserAccess access, WDFMEMORY *memory);

    void SetInformation(ULONG_PTR information);
    ULONG_PTR Information() const;

    // Completes once; a second completion stops the kernel, as the verifier would.
    void Complete(NTSTATUS status);
    // Blocks the issuing thread until the driver completes the request.
    NTSTATUS WaitForCompletion();
    // Copies buffered output back to the caller after completion.
    void CopyOutBufferedOutput();

    void SetPresentingQueue(FxQueue *queue)
    {
        std::lock_guard lock(lock_);
        presentingQueue_ = queue;
    }
    FxQueue *PresentingQueue() const
    {
        std::lock_guard lock(lock_);
        return presentingQueue_;
    }
    // Takes the request from the queue that presented it, when that is `queue`.
    bool ReleasePresentingQueue(FxQueue *queue)
    {
        std::lock_guard lock(lock_);
        if (isCompleted_ || presentingQueue_ != queue || queue == nullptr) {
            return false;
        }
        presentingQueue_ = nullptr;
        return true;
    }

private:
    ~FxRequest() override = default;
    std::string Details() const override;

    FxFileObject *file_;
    Caller &caller_;
    WDF_REQUEST_PARAMETERS parameters_{};
    ULONG method_ = METHOD_NEITHER;
    std::vector<UCHAR> systemBuffer_;
    void *directOutput_ = nullptr;
    void *callerOutput_ = nullptr;
    void *userOutput_ = nullptr; // METHOD_NEITHER: the caller's output, unchecked
    size_t outputLength_ = 0;

    mutable std::mutex lock_;
    std::condition_variable completed_;
    bool isCompleted_ = false;
    NTSTATUS status_ = STATUS_PENDING;
    ULONG_PTR information_ = 0;
    FxQueue *presentingQueue_ = nullptr;
    std::thread::id callerContextThread_; // the requesting thread while it is in the hook
};

} // namespace kernel
