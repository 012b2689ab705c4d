// File-object callbacks: the per-handle state is set up when a handle is opened and given
// back when its last handle closes.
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

// Runs in the process that closes the last handle; mappings of another process stay.
VOID EvtFileCleanup(WDFFILEOBJECT FileObject)
{
    PDEVICE_CONTEXT context = DeviceGetContext(WdfFileObjectGetDevice(FileObject));

    OwnerCleanup(context, FileObject);
    (VOID)UnmapBuffers(context, FileGetContext(FileObject));
}
