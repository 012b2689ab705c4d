// Request dispatch: the caller-context hook for the requests that must run in the requesting
// process, and the default queue for all others.
#include "Driver.h"

static const VERSION_RECORD DriverVersion = {1, 1, 2, {0, 0}};

static NTSTATUS WriteDriverVersion(WDFREQUEST request, ULONG_PTR *information);
static NTSTATUS ReadDeviceRegister(WDFREQUEST request, PDEVICE_CONTEXT context, ULONG_PTR *information);

NTSTATUS QueueInitialize(WDFDEVICE device)
{
    WDF_IO_QUEUE_CONFIG queueConfig;

    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchSequential);
    queueConfig.PowerManaged = WdfTrue;
    queueConfig.AllowZeroLengthRequests = FALSE;
    queueConfig.EvtIoDeviceControl = EvtIoDeviceControl;
    queueConfig.EvtIoStop = EvtIoStop;
    return WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
}

VOID EvtIoInCallerContext(WDFDEVICE Device, WDFREQUEST Request)
{
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    BOOLEAN served = FALSE;
    WDF_REQUEST_PARAMETERS parameters;
    PDEVICE_CONTEXT context = DeviceGetContext(Device);
    WDFFILEOBJECT fileObject = WdfRequestGetFileObject(Request);
    PFILE_CONTEXT fileContext = fileObject != nullptr ? FileGetContext(fileObject) : nullptr;

    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(Request, &parameters);

    if (parameters.Type == WdfRequestTypeDeviceControl) {
        ULONG code = parameters.Parameters.DeviceIoControl.IoControlCode;

        served = TRUE;
        switch (code) {
        case IOCTL_MAP_PLAYBACK_BUFFERS:
        case IOCTL_MAP_RECORD_BUFFERS:
            // Without a FILE_CONTEXT there is no handle whose mappings the request could name.
            if (fileContext == nullptr) {
                status = STATUS_CANCELLED;
                break;
            }
            status = MapBuffersRequest(Request, context, fileContext,
                                       code == IOCTL_MAP_RECORD_BUFFERS ? fileContext->RecordMappings
                                                                        : fileContext->PlaybackMappings);
            information = parameters.Parameters.DeviceIoControl.OutputBufferLength;
            break;
        case IOCTL_UNMAP_BUFFERS:
            if (fileContext == nullptr) {
                status = STATUS_CANCELLED;
                break;
            }
            (VOID) UnmapBuffers(context, fileContext);
            information = 1;
            break;
        case IOCTL_SET_BANK_EVENTS:
            status = SetBankEventsRequest(Request, context);
            information = parameters.Parameters.DeviceIoControl.InputBufferLength;
            break;
        default: served = FALSE; break;
        }
    }
    if (served) {
        WdfRequestCompleteWithInformation(Request, status, information);
        return;
    }

    status = WdfDeviceEnqueueRequest(Device, Request);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "WdfDeviceEnqueueRequest failed %#x", status);
        WdfRequestComplete(Request, status);
    }
}

VOID EvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                        ULONG IoControlCode)
{
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    BOOLEAN pending = FALSE;
    WDFDEVICE device = WdfIoQueueGetDevice(Queue);
    PDEVICE_CONTEXT context = DeviceGetContext(device);

    if (DeviceRemoved(context)) {
        WdfRequestCompleteWithInformation(Request, STATUS_DELETE_PENDING, 0);
        return;
    }

    switch (IoControlCode) {
    case IOCTL_GET_DEVICE_INFO: status = CopyDeviceInfo(Request, context, &information); break;
    case IOCTL_GET_CHANNEL_TABLE: status = CopyChannelTable(Request, context, &information); break;
    case IOCTL_GET_DRIVER_VERSION: status = WriteDriverVersion(Request, &information); break;
    case IOCTL_GET_SETTINGS: status = CopySettings(Request, context, &information); break;
    case IOCTL_SET_SETTINGS: status = ApplySettings(Request, context); break;
    case IOCTL_READ_REGISTER: status = ReadDeviceRegister(Request, context, &information); break;
    case IOCTL_NOP_80A:
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "IOCTL_NOP_80A");
        information = 1;
        break;
    case IOCTL_NOP_80B: TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "IOCTL_NOP_80B"); break;
    case IOCTL_NOP_812: TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_QUEUE, "IOCTL_NOP_812"); break;
    // The message channel reports its outcome in the information; the request succeeds.
    case IOCTL_SET_MESSAGE_RECEIVE: information = SetMessageReceive(context, Request); break;
    case IOCTL_OPEN_CONNECTION: information = OpenConnection(context, Request); break;
    case IOCTL_CLOSE_CONNECTION: information = CloseConnection(context, Request); break;
    case IOCTL_SEND_MESSAGE: information = SendMessage(context, Request); break;
    case IOCTL_READ_MESSAGES: information = ReadMessages(context, Request); break;
    case IOCTL_WAIT_MESSAGES: pending = WaitMessages(Request); break;
    case IOCTL_START_STREAMING:
        StartStreaming(context, WdfRequestGetFileObject(Request));
        information = 1;
        break;
    case IOCTL_STOP_STREAMING:
        StopStreaming(context);
        information = 1;
        break;
    case IOCTL_GET_INTERRUPT_STATISTICS: status = CopyInterruptStatistics(Request, context, &information); break;
    case IOCTL_GET_CURRENT_BANK: status = CopyCurrentBank(Request, context, &information); break;
    default:
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE,
                    "unassigned code %#x on queue %p, request %p, output %zu, input %zu bytes", IoControlCode,
                    static_cast<void *>(Queue), static_cast<void *>(Request), OutputBufferLength, InputBufferLength);
        break;
    }

    // A held wait is completed by the message thread.
    if (!pending) {
        WdfRequestSetInformation(Request, information);
        WdfRequestComplete(Request, status);
    }
}

VOID EvtIoStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "queue %p, request %p, action flags %#x",
                static_cast<void *>(Queue), static_cast<void *>(Request), ActionFlags);
}

static NTSTATUS WriteDriverVersion(WDFREQUEST request, ULONG_PTR *information)
{
    NTSTATUS status;
    PVERSION_RECORD record;
    size_t length;

    status =
        WdfRequestRetrieveOutputBuffer(request, sizeof(VERSION_RECORD), reinterpret_cast<PVOID *>(&record), &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *record = DriverVersion;
    *information = length;
    return STATUS_SUCCESS;
}

static NTSTATUS ReadDeviceRegister(WDFREQUEST request, PDEVICE_CONTEXT context, ULONG_PTR *information)
{
    NTSTATUS status;
    PREGISTER_READ_RECORD input;
    PULONG output;
    size_t length;
    ULONG region;
    ULONG offset;

    status = WdfRequestRetrieveInputBuffer(request, sizeof(REGISTER_READ_RECORD), reinterpret_cast<PVOID *>(&input),
                                           nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = WdfRequestRetrieveOutputBuffer(request, sizeof(ULONG), reinterpret_cast<PVOID *>(&output), &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    region = input->region;
    offset = input->offset;
    status = ReadClientRegister(context, region, offset, output);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "register read outside the regions: %u:%#x", region, offset);
        return status;
    }
    *information = length;
    return STATUS_SUCCESS;
}
