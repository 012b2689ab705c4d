// File-object callbacks: the per-handle state is set up when a handle is opened, given back
// when its last handle closes (cleanup) and torn down when the file object goes (close).
#include "Driver.h"

VOID EvtDeviceFileCreate(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject)
{
    NTSTATUS status;
    PFILE_CONTEXT fileContext = FileGetContext(FileObject);

    fileContext->MappingProcessId = nullptr;
    RtlZeroMemory(fileContext->PlaybackMappings, sizeof(fileContext->PlaybackMappings));
    RtlZeroMemory(fileContext->RecordMappings, sizeof(fileContext->RecordMappings));

    status = FileSetUp(Device, FileObject);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "message channel set-up failed %#x", status);
    }
    WdfRequestComplete(Request, status);
}

// Runs in the process that closes the last handle; mappings of another process stay.
VOID EvtFileCleanup(WDFFILEOBJECT FileObject)
{
    PDEVICE_CONTEXT context = DeviceGetContext(WdfFileObjectGetDevice(FileObject));

    OwnerCleanup(context, FileObject);
    (VOID) UnmapBuffers(context, FileGetContext(FileObject));
}

VOID EvtFileClose(WDFFILEOBJECT FileObject)
{
    FileTearDown(FileObject);
}
