// Audio settings: the requests that read and change them in the device's configuration block,
// the checks a change must pass, and the per-serial rate and channel count kept under the
// driver's Parameters key.
#include "Driver.h"

#define KRM_CODE_MASK 0xF

static const WCHAR SampleRateValue[] = u"SampleRate";
static const WCHAR ChannelCountValue[] = u"ChannelCountExponent";

// The serial number names the device's subkey. It comes from the device, so a serial that
// cannot be exactly one key name (empty, or with a backslash that would reach another key)
// is refused and the settings are neither stored nor restored.
static NTSTATUS SerialNumberKeyName(PDEVICE_CONTEXT context, PUNICODE_STRING name)
{
    NTSTATUS status;
    ANSI_STRING serial;

    serial.Buffer = context->SerialNumber;
    serial.Length = static_cast<USHORT>(strnlen(context->SerialNumber, sizeof(context->SerialNumber)));
    serial.MaximumLength = sizeof(context->SerialNumber);
    if (serial.Length == 0 || memchr(serial.Buffer, '\\', serial.Length) != nullptr) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE,
                    "serial number \"%.32s\" cannot name a registry key; settings are not kept", context->SerialNumber);
        return STATUS_OBJECT_NAME_INVALID;
    }
    status = RtlAnsiStringToUnicodeString(name, &serial, TRUE);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "serial number conversion failed %#x", status);
    }
    return status;
}

static VOID GetSettings(PDEVICE_CONTEXT context, PSETTINGS_RECORD record)
{
    ULONG block[KRM_CFG_WORDS];

    ReadConfigBlock(context, block);
    record->rateCode = block[KRM_WORD_SAMPLE_RATE] & KRM_CODE_MASK;
    record->bufferSizeCode = block[KRM_WORD_BUFFER_SIZE] & KRM_CODE_MASK;
    record->channelCountCode = block[KRM_WORD_CHANNEL_COUNT] & KRM_CODE_MASK;
    record->sampleFormat = block[KRM_WORD_SAMPLE_FORMAT] & 1;
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_DEVICE, "settings: rate code %u, %u frames, %u channels, format %u",
                record->rateCode, 2u << record->bufferSizeCode, 2u << record->channelCountCode, record->sampleFormat);
}

NTSTATUS CopySettings(WDFREQUEST request, PDEVICE_CONTEXT context, ULONG_PTR *information)
{
    NTSTATUS status;
    PSETTINGS_RECORD record;
    size_t length;

    status = WdfRequestRetrieveOutputBuffer(request, sizeof(SETTINGS_RECORD), reinterpret_cast<PVOID *>(&record),
                                            &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    GetSettings(context, record);
    *information = length;
    return STATUS_SUCCESS;
}

BOOLEAN CheckSettings(const ULONG *block)
{
    ULONG rateCode;
    ULONG bufferSizeCode;

    if (block == nullptr) {
        return FALSE;
    }
    rateCode = block[KRM_WORD_SAMPLE_RATE] & KRM_CODE_MASK;
    bufferSizeCode = block[KRM_WORD_BUFFER_SIZE] & KRM_CODE_MASK;
    if (rateCode == 9 || rateCode >= 11) {
        return FALSE;
    }
    if ((block[KRM_WORD_WORD5] & 1) != 0) {
        return FALSE;
    }
    if ((block[KRM_WORD_CHANNEL_COUNT] & KRM_CODE_MASK) > 8) {
        return FALSE;
    }
    return bufferSizeCode >= 3 && bufferSizeCode <= 10;
}

static VOID StoreSettings(PDEVICE_CONTEXT context, const ULONG *block)
{
    NTSTATUS status;
    WDFKEY parameters;
    WDFKEY deviceKey;
    UNICODE_STRING keyName;
    UNICODE_STRING valueName;

    status = WdfDriverOpenParametersRegistryKey(WdfDeviceGetDriver(context->Device), KEY_WRITE,
                                                WDF_NO_OBJECT_ATTRIBUTES, &parameters);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "Parameters key could not be opened %#x", status);
        return;
    }
    status = SerialNumberKeyName(context, &keyName);
    if (!NT_SUCCESS(status)) {
        WdfRegistryClose(parameters);
        return;
    }
    status = WdfRegistryCreateKey(parameters, &keyName, KEY_WRITE, REG_OPTION_NON_VOLATILE, nullptr,
                                  WDF_NO_OBJECT_ATTRIBUTES, &deviceKey);
    RtlFreeUnicodeString(&keyName);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "device settings key could not be created %#x", status);
        WdfRegistryClose(parameters);
        return;
    }

    RtlInitUnicodeString(&valueName, SampleRateValue);
    status = WdfRegistryAssignULong(deviceKey, &valueName, block[KRM_WORD_SAMPLE_RATE] & KRM_CODE_MASK);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "SampleRate could not be stored %#x", status);
    }
    RtlInitUnicodeString(&valueName, ChannelCountValue);
    status = WdfRegistryAssignULong(deviceKey, &valueName, block[KRM_WORD_CHANNEL_COUNT] & KRM_CODE_MASK);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "ChannelCountExponent could not be stored %#x", status);
    }
    WdfRegistryClose(deviceKey);
    WdfRegistryClose(parameters);
}

static BOOLEAN ApplySettingsLocked(PDEVICE_CONTEXT context, const SETTINGS_RECORD *record, ULONG *block)
{
    BOOLEAN changed;

    ReadConfigBlock(context, block);
    changed = (block[KRM_WORD_BUFFER_SIZE] & KRM_CODE_MASK) != record->bufferSizeCode ||
              (block[KRM_WORD_CHANNEL_COUNT] & KRM_CODE_MASK) != record->channelCountCode ||
              (block[KRM_WORD_SAMPLE_FORMAT] & 1) != record->sampleFormat;
    if ((block[KRM_WORD_CONTROL] & KRM_CFG_CONTROL_STREAM_ENABLE) != 0 && changed) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "only the rate may change while streaming");
        return FALSE;
    }

    block[KRM_WORD_SAMPLE_RATE] = (block[KRM_WORD_SAMPLE_RATE] & ~KRM_CODE_MASK) | (record->rateCode & KRM_CODE_MASK);
    block[KRM_WORD_BUFFER_SIZE] =
        (block[KRM_WORD_BUFFER_SIZE] & ~KRM_CODE_MASK) | (record->bufferSizeCode & KRM_CODE_MASK);
    block[KRM_WORD_CHANNEL_COUNT] =
        (block[KRM_WORD_CHANNEL_COUNT] & ~KRM_CODE_MASK) | (record->channelCountCode & KRM_CODE_MASK);
    block[KRM_WORD_SAMPLE_FORMAT] = (block[KRM_WORD_SAMPLE_FORMAT] & ~1u) | (record->sampleFormat & 1);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "new settings: rate code %u, buffer code %u, channel code %u, format %u",
                record->rateCode & KRM_CODE_MASK, record->bufferSizeCode & KRM_CODE_MASK,
                record->channelCountCode & KRM_CODE_MASK, record->sampleFormat & 1);

    if (!CheckSettings(block)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "settings refused by the check");
        return FALSE;
    }
    WriteConfigBlock(context, block);
    return TRUE;
}

// The block is read, changed and written back under StreamLock, so that a stream stopped by a
// handle's cleanup meanwhile is not started again by the write of the block read before it.
static VOID SetSettings(PDEVICE_CONTEXT context, const SETTINGS_RECORD *record)
{
    ULONG block[KRM_CFG_WORDS];
    BOOLEAN applied;

    WdfWaitLockAcquire(context->StreamLock, nullptr);
    applied = ApplySettingsLocked(context, record, block);
    WdfWaitLockRelease(context->StreamLock);
    if (applied) {
        StoreSettings(context, block);
    }
}

// A refused change still succeeds; the client reads the settings back to learn the outcome.
NTSTATUS ApplySettings(WDFREQUEST request, PDEVICE_CONTEXT context)
{
    NTSTATUS status;
    PSETTINGS_RECORD record;

    status = WdfRequestRetrieveInputBuffer(request, sizeof(SETTINGS_RECORD), reinterpret_cast<PVOID *>(&record),
                                           nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    SetSettings(context, record);
    return STATUS_SUCCESS;
}

static VOID LoadSettings(PDEVICE_CONTEXT context, ULONG *block)
{
    NTSTATUS status;
    WDFKEY parameters;
    WDFKEY deviceKey;
    UNICODE_STRING keyName;
    UNICODE_STRING valueName;
    ULONG value;

    status = WdfDriverOpenParametersRegistryKey(WdfDeviceGetDriver(context->Device), KEY_WRITE,
                                                WDF_NO_OBJECT_ATTRIBUTES, &parameters);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "no Parameters key %#x", status);
        return;
    }
    status = SerialNumberKeyName(context, &keyName);
    if (!NT_SUCCESS(status)) {
        WdfRegistryClose(parameters);
        return;
    }
    status = WdfRegistryOpenKey(parameters, &keyName, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &deviceKey);
    RtlFreeUnicodeString(&keyName);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "no stored settings for this serial %#x", status);
        WdfRegistryClose(parameters);
        return;
    }

    RtlInitUnicodeString(&valueName, SampleRateValue);
    status = WdfRegistryQueryULong(deviceKey, &valueName, &value);
    if (NT_SUCCESS(status)) {
        block[KRM_WORD_SAMPLE_RATE] = (block[KRM_WORD_SAMPLE_RATE] & ~KRM_CODE_MASK) | (value & KRM_CODE_MASK);
    } else {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "no stored SampleRate %#x", status);
    }
    RtlInitUnicodeString(&valueName, ChannelCountValue);
    status = WdfRegistryQueryULong(deviceKey, &valueName, &value);
    if (NT_SUCCESS(status)) {
        block[KRM_WORD_CHANNEL_COUNT] = (block[KRM_WORD_CHANNEL_COUNT] & ~KRM_CODE_MASK) | (value & KRM_CODE_MASK);
    } else {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "no stored ChannelCountExponent %#x", status);
    }
    WdfRegistryClose(deviceKey);
    WdfRegistryClose(parameters);
}

VOID RestoreSettings(PDEVICE_CONTEXT context)
{
    ULONG block[KRM_CFG_WORDS];

    WdfWaitLockAcquire(context->StreamLock, nullptr);
    ReadConfigBlock(context, block);
    // The device comes up stopped.
    block[KRM_WORD_CONTROL] &= ~KRM_CFG_CONTROL_STREAM_ENABLE;
    block[KRM_WORD_WORD3] &= ~0x7u;
    block[KRM_WORD_WORD5] &= ~1u;
    LoadSettings(context, block);
    WriteConfigBlock(context, block);
    WdfWaitLockRelease(context->StreamLock);
}
