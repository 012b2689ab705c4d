// A handle opened on a device by the I/O manager: one framework file object, requests sent
// synchronously, cleanup and close when the handle goes.
#pragma once

#include <kernel/Caller.h>
#include <kernel/DeviceNode.h>

#include <atomic>
#include <memory>

namespace kernel {

class FxFileObject;

// Access a handle is opened with.
constexpr ACCESS_MASK kFileReadData = 0x0001;
constexpr ACCESS_MASK kFileWriteData = 0x0002;

struct IoResult {
    NTSTATUS status;
    ULONG_PTR information;
};

class FileHandle {
public:
    // Creates the file object and runs the driver's create callback in the caller's context.
    // The caller is the process that holds the handle and must outlive it.
    static NTSTATUS Open(DeviceNode &node, Caller &caller, ACCESS_MASK access, std::unique_ptr<FileHandle> &handle);
    // Closes in the context of the process that opened the handle if Close was not called, as a
    // process's handles are closed when it ends.
    ~FileHandle();
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;

    // A synchronous device I/O control request with the caller's buffers. Once the handle's
    // cleanup has begun a request fails with STATUS_INVALID_HANDLE, as the handle is gone.
    IoResult DeviceIoControl(Caller &caller, ULONG code, const void *input, ULONG inputLength, void *output,
                             ULONG outputLength);
    // Cleanup in the closing process's context, then close once no request is in flight.
    void Close(Caller &caller);
    // The cleanup alone, as when the process that holds the handle ends while one of its
    // threads still waits in a request: the driver's cleanup runs and the handle's queued
    // requests are cancelled, so that the waiting request completes. Close then skips it.
    void Cleanup(Caller &caller);

    WDFFILEOBJECT FileObject() const;

private:
    FileHandle(DeviceNode &node, Caller &opener, FxFileObject *file, ACCESS_MASK access);

    DeviceNode &node_;
    Caller &opener_;
    FxFileObject *file_;
    ACCESS_MASK access_;
    std::atomic<bool> cleanedUp_{false};
};

} // namespace kernel
