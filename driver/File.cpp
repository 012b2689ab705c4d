// File-object callbacks: the per-handle state is set up when a handle is opened and torn
// down when it is closed.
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

VOID EvtFileClose(WDFFILEOBJECT FileObject)
{
    FileTearDown(FileObject);
}
