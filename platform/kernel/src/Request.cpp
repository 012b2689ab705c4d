#include "Request.h"

#include "BugCheck.h"
#include "FileObject.h"
#include "Memory.h"
#include "Queue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kernel {

FxRequest::FxRequest(FxFileObject *file, Caller &caller, WDF_REQUEST_TYPE type)
    : FxObject(FxType::Request, nullptr), file_(file), caller_(caller)
{
    WDF_REQUEST_PARAMETERS_INIT(&parameters_);
    parameters_.Type = type;
}

void FxRequest::SetDeviceControlBuffers(ULONG code, const void *input, size_t inputLength, void *output,
                                        size_t outputLength)
{
    method_ = METHOD_FROM_CTL_CODE(code);
    parameters_.Parameters.DeviceIoControl.IoControlCode = code;
    parameters_.Parameters.DeviceIoControl.InputBufferLength = inputLength;
    parameters_.Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    outputLength_ = outputLength;

    switch (method_) {
    case METHOD_BUFFERED:
        systemBuffer_.assign(std::max(inputLength, outputLength), 0);
        if (inputLength != 0) {
            std::memcpy(systemBuffer_.data(), input, inputLength);
        }
        callerOutput_ = output;
        break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (inputLength != 0) {
            systemBuffer_.assign(static_cast<const UCHAR *>(input), static_cast<const UCHAR *>(input) + inputLength);
        }
        directOutput_ = output;
        break;
    default:
        parameters_.Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void *>(input);
        userOutput_ = output;
        break;
    }
}

NTSTATUS FxRequest::RetrieveInputBuffer(size_t minimumLength, PVOID *buffer, size_t *length)
{
    size_t inputLength = parameters_.Parameters.DeviceIoControl.InputBufferLength;
    if (buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *buffer = nullptr;
    if (isCompleted_) {
        return STATUS_INTERNAL_ERROR;
    }
    if (parameters_.Type != WdfRequestTypeDeviceControl || method_ == METHOD_NEITHER) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (inputLength == 0 || inputLength < minimumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *buffer = systemBuffer_.data();
    if (length != nullptr) {
        *length = inputLength;
    }
    return STATUS_SUCCESS;
}

NTSTATUS FxRequest::RetrieveOutputBuffer(size_t minimumLength, PVOID *buffer, size_t *length)
{
    if (buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *buffer = nullptr;
    if (isCompleted_) {
        return STATUS_INTERNAL_ERROR;
    }
    if (parameters_.Type != WdfRequestTypeDeviceControl || method_ == METHOD_NEITHER) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (outputLength_ == 0 || outputLength_ < minimumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *buffer = method_ == METHOD_BUFFERED ? systemBuffer_.data() : directOutput_;
    if (length != nullptr) {
        *length = outputLength_;
    }
    return STATUS_SUCCESS;
}

void FxRequest::EnterCallerContext()
{
    std::lock_guard lock(lock_);
    callerContextThread_ = std::this_thread::get_id();
}

void FxRequest::LeaveCallerContext()
{
    std::lock_guard lock(lock_);
    callerContextThread_ = {};
}

NTSTATUS FxRequest::RetrieveUnsafeUserBuffer(UserAccess access, size_t minimumLength, PVOID *buffer, size_t *length)
{
    if (buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *buffer = nullptr;
    std::lock_guard lock(lock_);
    if (isCompleted_ || parameters_.Type != WdfRequestTypeDeviceControl || method_ != METHOD_NEITHER ||
        callerContextThread_ != std::this_thread::get_id()) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const auto &control = parameters_.Parameters.DeviceIoControl;
    size_t available = access == UserAccess::Read ? control.InputBufferLength : control.OutputBufferLength;
    if (available == 0 || available < minimumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *buffer = access == UserAccess::Read ? control.Type3InputBuffer : userOutput_;
    if (length != nullptr) {
        *length = available;
    }
    return STATUS_SUCCESS;
}

NTSTATUS FxRequest::ProbeAndLockUserBuffer(PVOID buffer, size_t length, UserAccess access, WDFMEMORY *memory)
{
    if (memory == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *memory = nullptr;
    if (length == 0) {
        return STATUS_INVALID_USER_BUFFER;
    }
    {
        std::lock_guard lock(lock_);
        if (isCompleted_) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        // Only the requesting thread is in the process whose addresses these are.
        if (callerContextThread_ != std::this_thread::get_id()) {
            return STATUS_ACCESS_VIOLATION;
        }
    }
    std::unique_ptr<LockedUserBuffer> locked;
    NTSTATUS status = caller_.LockUserBuffer(buffer, length, access, locked);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *memory = static_cast<WDFMEMORY>((new FxMemory(this, std::move(locked), length))->Handle());
    return STATUS_SUCCESS;
}

std::string FxRequest::Details() const
{
    char text[128];
    std::lock_guard lock(lock_);
    if (parameters_.Type == WdfRequestTypeDeviceControl) {
        std::snprintf(text, sizeof(text), "device control %#x on file object %p, %s",
                      static_cast<unsigned>(parameters_.Parameters.DeviceIoControl.IoControlCode),
                      static_cast<void *>(file_), isCompleted_ ? "completed" : "never completed");
    } else {
        std::snprintf(text, sizeof(text), "request of type %d on file object %p, %s",
                      static_cast<int>(parameters_.Type), static_cast<void *>(file_),
                      isCompleted_ ? "completed" : "never completed");
    }
    return text;
}

void FxRequest::SetInformation(ULONG_PTR information)
{
    std::lock_guard lock(lock_);
    information_ = information;
}

ULONG_PTR FxRequest::Information() const
{
    std::lock_guard lock(lock_);
    return information_;
}

void FxRequest::Complete(NTSTATUS status)
{
    if (status == STATUS_PENDING) {
        BugCheck("request %p completed with STATUS_PENDING", static_cast<void *>(this));
    }
    FxQueue *queue;
    {
        std::lock_guard lock(lock_);
        if (isCompleted_) {
            BugCheck("request %p completed twice", static_cast<void *>(this));
        }
        isCompleted_ = true;
        status_ = status;
        queue = presentingQueue_;
        presentingQueue_ = nullptr;
        completed_.notify_all();
    }
    // The issuer may delete the request as soon as it sees the completion; the presenting
    // queue's reference keeps it alive until RequestDone, the last use here.
    if (queue != nullptr) {
        queue->RequestDone(this);
    }
}

NTSTATUS FxRequest::WaitForCompletion()
{
    std::unique_lock lock(lock_);
    completed_.wait(lock, [this] { return isCompleted_; });
    return status_;
}

void FxRequest::CopyOutBufferedOutput()
{
    // An error status leaves the caller's buffer as it was; warnings still carry data.
    bool isError = (static_cast<ULONG>(status_) >> 30) == 3;
    if (method_ == METHOD_BUFFERED && callerOutput_ != nullptr && !isError) {
        std::memcpy(callerOutput_, systemBuffer_.data(), std::min<size_t>(information_, outputLength_));
    }
}

} // namespace kernel

using namespace kernel;

namespace {

FxRequest *RequestFromHandle(WDFREQUEST request)
{
    return FxObject::FromHandle<FxRequest>(request, FxType::Request);
}

} // namespace

extern "C" void WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters)
{
    *Parameters = RequestFromHandle(Request)->Parameters();
}

extern "C" WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request)
{
    FxFileObject *file = RequestFromHandle(Request)->File();
    return file != nullptr ? static_cast<WDFFILEOBJECT>(file->Handle()) : nullptr;
}

extern "C" NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID *Buffer,
                                                  size_t *Length)
{
    return RequestFromHandle(Request)->RetrieveInputBuffer(MinimumRequiredLength, Buffer, Length);
}

extern "C" NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID *Buffer,
                                                   size_t *Length)
{
    return RequestFromHandle(Request)->RetrieveOutputBuffer(MinimumRequiredSize, Buffer, Length);
}

extern "C" void WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information)
{
    RequestFromHandle(Request)->SetInformation(Information);
}

extern "C" ULONG_PTR WdfRequestGetInformation(WDFREQUEST Request)
{
    return RequestFromHandle(Request)->Information();
}

extern "C" void WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status)
{
    RequestFromHandle(Request)->Complete(Status);
}

extern "C" void WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information)
{
    FxRequest *request = RequestFromHandle(Request);
    request->SetInformation(Information);
    request->Complete(Status);
}

extern "C" NTSTATUS WdfRequestRetrieveUnsafeUserInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength,
                                                            PVOID *InputBuffer, size_t *Length)
{
    return RequestFromHandle(Request)->RetrieveUnsafeUserBuffer(UserAccess::Read, MinimumRequiredLength, InputBuffer,
                                                                Length);
}

extern "C" NTSTATUS WdfRequestRetrieveUnsafeUserOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength,
                                                             PVOID *OutputBuffer, size_t *Length)
{
    return RequestFromHandle(Request)->RetrieveUnsafeUserBuffer(UserAccess::Write, MinimumRequiredLength, OutputBuffer,
                                                                Length);
}

extern "C" NTSTATUS WdfRequestProbeAndLockUserBufferForRead(WDFREQUEST Request, PVOID Buffer, size_t Length,
                                                            WDFMEMORY *MemoryObject)
{
    return RequestFromHandle(Request)->ProbeAndLockUserBuffer(Buffer, Length, UserAccess::Read, MemoryObject);
}

extern "C" NTSTATUS WdfRequestProbeAndLockUserBufferForWrite(WDFREQUEST Request, PVOID Buffer, size_t Length,
                                                             WDFMEMORY *MemoryObject)
{
    return RequestFromHandle(Request)->ProbeAndLockUserBuffer(Buffer, Length, UserAccess::Write, MemoryObject);
}
