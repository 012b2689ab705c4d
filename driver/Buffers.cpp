// Audio buffer memory: one physically contiguous buffer per channel and direction, allocated at
// hardware preparation and mapped into the process that streams, one user mapping per buffer.
// Hardware.cpp describes the buffers to the device at every power-up.
#include "Driver.h"

#define KRM_BUFFER_HIGHEST_ADDRESS 0xFFFFFFFF // the device takes 32-bit addresses
#define KRM_BUFFER_BOUNDARY 0x40000           // one base-address entry spans 256 KB

static BOOLEAN AllocateChannelBuffer(PKRM_CHANNEL_BUFFER buffer, ULONG size);
static VOID FreeChannelBuffer(PKRM_CHANNEL_BUFFER buffer);
static ULONG CountMappings(PVOID const *mappings);
static BOOLEAN MapChannelBuffer(const KRM_CHANNEL_BUFFER *buffer, PVOID *mapping);
static VOID UnmapChannelBuffer(const KRM_CHANNEL_BUFFER *buffer, PVOID *mapping);
static VOID UnmapAllChannelBuffers(PDEVICE_CONTEXT context, PFILE_CONTEXT fileContext);

NTSTATUS AllocateBuffers(PDEVICE_CONTEXT context, ULONG size)
{
    FreeBuffers(context);
    WdfDeviceSetAlignmentRequirement(context->Device, FILE_OCTA_ALIGNMENT);

    for (ULONG i = 0; i < VEXLO_CHANNELS_PER_DIRECTION; i++) {
        if (!AllocateChannelBuffer(&context->PlaybackBuffers[i], size) ||
            !AllocateChannelBuffer(&context->RecordBuffers[i], size)) {
            // What was allocated stays until FreeBuffers.
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_HARDWARE, "buffers of channel %u could not be allocated", i);
            return STATUS_MEMORY_NOT_ALLOCATED;
        }
    }
    return STATUS_SUCCESS;
}

VOID FreeBuffers(PDEVICE_CONTEXT context)
{
    for (ULONG i = 0; i < VEXLO_CHANNELS_PER_DIRECTION; i++) {
        FreeChannelBuffer(&context->PlaybackBuffers[i]);
        FreeChannelBuffer(&context->RecordBuffers[i]);
    }
}

// A refusal (another process owns the mappings, or they are incomplete) is not a failure: the
// caller still gets the handle's current table. Only a mapping that cannot be made fails, and
// then nothing of this call stays mapped.
NTSTATUS MapBuffers(PDEVICE_CONTEXT context, PFILE_CONTEXT fileContext)
{
    HANDLE process = PsGetCurrentProcessId();
    ULONG playbackCount;
    ULONG recordCount;

    if (fileContext->MappingProcessId != nullptr && fileContext->MappingProcessId != process) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "buffers are mapped in process %p, not in %p",
                    fileContext->MappingProcessId, process);
        return STATUS_SUCCESS;
    }

    playbackCount = CountMappings(fileContext->PlaybackMappings);
    recordCount = CountMappings(fileContext->RecordMappings);
    if (fileContext->MappingProcessId != nullptr) {
        if (playbackCount != VEXLO_CHANNELS_PER_DIRECTION || recordCount != VEXLO_CHANNELS_PER_DIRECTION) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "mappings incomplete: %u playback, %u record", playbackCount,
                        recordCount);
        }
        return STATUS_SUCCESS;
    }
    if (playbackCount != 0 || recordCount != 0) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "mappings without an owner: %u playback, %u record",
                    playbackCount, recordCount);
        return STATUS_SUCCESS;
    }

    fileContext->MappingProcessId = process;
    for (ULONG i = 0; i < VEXLO_CHANNELS_PER_DIRECTION; i++) {
        if (!MapChannelBuffer(&context->PlaybackBuffers[i], &fileContext->PlaybackMappings[i]) ||
            !MapChannelBuffer(&context->RecordBuffers[i], &fileContext->RecordMappings[i])) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "channel %u could not be mapped into process %p", i, process);
            UnmapAllChannelBuffers(context, fileContext);
            fileContext->MappingProcessId = nullptr;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return STATUS_SUCCESS;
}

BOOLEAN UnmapBuffers(PDEVICE_CONTEXT context, PFILE_CONTEXT fileContext)
{
    HANDLE process = PsGetCurrentProcessId();

    if (CountMappings(fileContext->PlaybackMappings) == 0 && CountMappings(fileContext->RecordMappings) == 0) {
        return TRUE;
    }
    if (fileContext->MappingProcessId == nullptr) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "mappings without an owner stay");
        return FALSE;
    }
    if (fileContext->MappingProcessId != process) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_QUEUE, "buffers are mapped in process %p; %p cannot unmap them",
                    fileContext->MappingProcessId, process);
        return FALSE;
    }

    fileContext->MappingProcessId = nullptr;
    UnmapAllChannelBuffers(context, fileContext);
    return TRUE;
}

NTSTATUS MapBuffersRequest(WDFREQUEST request, PDEVICE_CONTEXT context, PFILE_CONTEXT fileContext,
                           PVOID const *mappings)
{
    NTSTATUS status;
    PVOID userTable;
    WDFMEMORY memory;
    PUCHAR table;

    status = WdfRequestRetrieveUnsafeUserOutputBuffer(request, sizeof(BUFFER_ADDRESS_TABLE), &userTable, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "address table not retrieved %#x", status);
        return status;
    }
    status = WdfRequestProbeAndLockUserBufferForWrite(request, userTable, sizeof(BUFFER_ADDRESS_TABLE), &memory);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "address table at %p not writable %#x", userTable, status);
        return status;
    }

    status = MapBuffers(context, fileContext);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The caller's table may lie at any address; it is written entry by entry as bytes.
    table = static_cast<PUCHAR>(WdfMemoryGetBuffer(memory, nullptr));
    for (ULONG i = 0; i < VEXLO_CHANNELS_PER_DIRECTION; i++) {
        ULONG64 address = reinterpret_cast<ULONG_PTR>(mappings[i]);
        RtlCopyMemory(table + i * sizeof(address), &address, sizeof(address));
    }
    return STATUS_SUCCESS;
}

static BOOLEAN AllocateChannelBuffer(PKRM_CHANNEL_BUFFER buffer, ULONG size)
{
    PHYSICAL_ADDRESS lowest;
    PHYSICAL_ADDRESS highest;
    PHYSICAL_ADDRESS boundary;

    lowest.QuadPart = 0;
    highest.QuadPart = KRM_BUFFER_HIGHEST_ADDRESS;
    boundary.QuadPart = KRM_BUFFER_BOUNDARY;
    buffer->Address = MmAllocateContiguousMemorySpecifyCache(size, lowest, highest, boundary, MmCached);
    if (buffer->Address == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_HARDWARE, "no contiguous memory for %u bytes", size);
        return FALSE;
    }
    buffer->Size = size;
    buffer->Physical = MmGetPhysicalAddress(buffer->Address);

    buffer->Mdl = IoAllocateMdl(buffer->Address, size, FALSE, FALSE, nullptr);
    if (buffer->Mdl == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_HARDWARE, "no MDL for the buffer at %#llx",
                    static_cast<unsigned long long>(buffer->Physical.QuadPart));
        return FALSE;
    }
    MmBuildMdlForNonPagedPool(buffer->Mdl);
    RtlZeroMemory(buffer->Address, size);
    return TRUE;
}

static VOID FreeChannelBuffer(PKRM_CHANNEL_BUFFER buffer)
{
    if (buffer->Mdl != nullptr) {
        IoFreeMdl(buffer->Mdl);
        buffer->Mdl = nullptr;
    }
    if (buffer->Address != nullptr) {
        MmFreeContiguousMemory(buffer->Address);
        buffer->Address = nullptr;
    }
}

static ULONG CountMappings(PVOID const *mappings)
{
    ULONG count = 0;

    for (ULONG i = 0; i < VEXLO_CHANNELS_PER_DIRECTION; i++) {
        if (mappings[i] != nullptr) {
            count++;
        }
    }
    return count;
}

// A buffer without an MDL has nothing to map and leaves its entry NULL; FALSE means the
// process could not take the mapping.
static BOOLEAN MapChannelBuffer(const KRM_CHANNEL_BUFFER *buffer, PVOID *mapping)
{
    if (buffer->Mdl == nullptr || *mapping != nullptr) {
        return TRUE;
    }
    __try {
        *mapping = MmMapLockedPagesSpecifyCache(buffer->Mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "mapping the buffer at %#llx raised %#x",
                    static_cast<unsigned long long>(buffer->Physical.QuadPart), GetExceptionCode());
    }
    return *mapping != nullptr;
}

static VOID UnmapChannelBuffer(const KRM_CHANNEL_BUFFER *buffer, PVOID *mapping)
{
    if (*mapping != nullptr && buffer->Mdl != nullptr) {
        MmUnmapLockedPages(*mapping, buffer->Mdl);
    }
    *mapping = nullptr;
}

static VOID UnmapAllChannelBuffers(PDEVICE_CONTEXT context, PFILE_CONTEXT fileContext)
{
    for (ULONG i = 0; i < VEXLO_CHANNELS_PER_DIRECTION; i++) {
        UnmapChannelBuffer(&context->PlaybackBuffers[i], &fileContext->PlaybackMappings[i]);
        UnmapChannelBuffer(&context->RecordBuffers[i], &fileContext->RecordMappings[i]);
    }
}
