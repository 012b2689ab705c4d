#include <kernel/FileHandle.h>

#include "Device.h"
#include "FileObject.h"
#include "Request.h"

namespace kernel {

FileHandle::FileHandle(DeviceNode &node, Caller &opener, FxFileObject *file, ACCESS_MASK access)
    : node_(node), opener_(opener), file_(file), access_(access)
{
    node_.openHandles_.fetch_add(1);
}

NTSTATUS FileHandle::Open(DeviceNode &node, Caller &caller, ACCESS_MASK access, std::unique_ptr<FileHandle> &handle)
{
    if (node.State() == DeviceState::SurpriseRemoved) {
        return STATUS_DELETE_PENDING;
    }
    if (node.State() != DeviceState::Started) {
        return STATUS_NO_SUCH_DEVICE;
    }
    FxDevice *device = node.Framework();
    auto *file = new FxFileObject(device);
    NTSTATUS status = file->ApplyAttributes(device->FileAttributes());
    if (NT_SUCCESS(status)) {
        PFN_WDF_DEVICE_FILE_CREATE create = device->FileObjectConfig().EvtDeviceFileCreate;
        if (create != nullptr) {
            auto *request = new FxRequest(file, caller, WdfRequestTypeCreate);
            request->Parameters().Parameters.Create.DesiredAccess = access;
            {
                CallerScope callerContext(caller);
                create(static_cast<WDFDEVICE>(device->Handle()), static_cast<WDFREQUEST>(request->Handle()),
                       static_cast<WDFFILEOBJECT>(file->Handle()));
            }
            status = request->WaitForCompletion();
            request->Delete();
        }
    }
    if (!NT_SUCCESS(status)) {
        file->Delete();
        return status;
    }
    handle.reset(new FileHandle(node, caller, file, access));
    return STATUS_SUCCESS;
}

FileHandle::~FileHandle()
{
    if (file_ != nullptr) {
        Close(opener_);
    }
}

WDFFILEOBJECT FileHandle::FileObject() const
{
    return static_cast<WDFFILEOBJECT>(file_->Handle());
}

IoResult FileHandle::DeviceIoControl(Caller &caller, ULONG code, const void *input, ULONG inputLength, void *output,
                                     ULONG outputLength)
{
    // The I/O manager checks the access the code requires against the handle's.
    ULONG required = ACCESS_FROM_CTL_CODE(code);
    if (((required & FILE_READ_ACCESS) && !(access_ & kFileReadData)) ||
        ((required & FILE_WRITE_ACCESS) && !(access_ & kFileWriteData))) {
        return {STATUS_ACCESS_DENIED, 0};
    }
    if (node_.Refuses(code)) {
        return {STATUS_INVALID_DEVICE_REQUEST, 0};
    }
    if (METHOD_FROM_CTL_CODE(code) != METHOD_NEITHER &&
        ((input == nullptr && inputLength != 0) || (output == nullptr && outputLength != 0))) {
        return {STATUS_ACCESS_VIOLATION, 0};
    }

    if (!file_->BeginRequest()) {
        return {STATUS_INVALID_HANDLE, 0};
    }
    FxDevice *device = file_->Device();
    auto *request = new FxRequest(file_, caller, WdfRequestTypeDeviceControl);
    request->SetDeviceControlBuffers(code, input, inputLength, output, outputLength);
    if (PFN_WDF_IO_IN_CALLER_CONTEXT inCallerContext = device->IoInCallerContext()) {
        CallerScope callerContext(caller);
        request->EnterCallerContext();
        inCallerContext(static_cast<WDFDEVICE>(device->Handle()), static_cast<WDFREQUEST>(request->Handle()));
        request->LeaveCallerContext();
    } else {
        NTSTATUS status = device->Enqueue(request);
        if (!NT_SUCCESS(status)) {
            request->Complete(status);
        }
    }
    IoResult result{request->WaitForCompletion(), 0};
    request->CopyOutBufferedOutput();
    result.information = request->Information();
    request->Delete();
    file_->EndRequest();
    return result;
}

void FileHandle::Cleanup(Caller &caller)
{
    if (cleanedUp_.exchange(true)) {
        return;
    }
    file_->BeginCleanup();
    const WDF_FILEOBJECT_CONFIG &config = file_->Device()->FileObjectConfig();
    if (config.EvtFileCleanup != nullptr) {
        CallerScope callerContext(caller);
        config.EvtFileCleanup(FileObject());
    }
    // Requests of this handle still waiting in a queue end now, so that the close can follow.
    file_->Device()->CancelRequestsOf(file_);
}

void FileHandle::Close(Caller &caller)
{
    const WDF_FILEOBJECT_CONFIG &config = file_->Device()->FileObjectConfig();
    WDFFILEOBJECT fileObject = FileObject();
    Cleanup(caller);
    file_->WaitForRequests();
    if (config.EvtFileClose != nullptr) {
        CallerScope systemContext(SystemProcess());
        config.EvtFileClose(fileObject);
    }
    file_->Delete();
    file_ = nullptr;
    node_.openHandles_.fetch_sub(1);
}

} // namespace kernel
