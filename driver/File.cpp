// File-object callbacks: the per-handle state is set up when a handle is opened.
#include "Driver.h"

VOID EvtDeviceFileCreate(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject)
{
    PFILE_CONTEXT fileContext = FileGetContext(FileObject);

    UNREFERENCED_PARAMETER(Device);

    fileContext->MappingProcessId = nullptr;
    RtlZeroMemory(fileContext->PlaybackMappings, sizeof(fileContext->PlaybackMappings));
    RtlZeroMemory(fileContext->RecordMappings, sizeof(fileContext->RecordMappings));
    WdfRequestComplete(Request, STATUS_SUCCESS);
}
