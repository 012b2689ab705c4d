// Audio settings: the requests that read and change them in the device's configuration block,
// the checks a change must pass, and the per-serial rate and channel count kept under the
// driver's Parameters key.
#include "Driver.h"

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
    KRM_CONFIG_BLOCK block;

    ReadConfigBlock(context, &block);
    record->rateCode = GetConfigField(&block, ConfigRateCode);
    record->bufferSizeCode = GetConfigField(&block, ConfigBufferSizeCode);
    record->channelCountCode = GetConfigField(&block, ConfigChannelCountCode);
    record->sampleFormat = GetConfigField(&block, ConfigSampleFormat);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_DEVICE, "settings: rate code %u, %u frames, %u channels, format %u",
                record->rateCode, 2u << record->bufferSizeCode, 2u << record->channelCountCode, record->sampleFormat);
}

NTSTATUS CopySettings(WDFREQUEST request, PDEVICE_CONTEXT context, ULONG_PTR *information)
{
    NTSTATUS status;
    PSETTINGS_RECORD record;
    size_t length;

    status =
        WdfRequestRetrieveOutputBuffer(request, sizeof(SETTINGS_RECORD), reinterpret_cast<PVOID *>(&record), &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    GetSettings(context, record);
    *information = length;
    return STATUS_SUCCESS;
}

BOOLEAN CheckSettings(const KRM_CONFIG_BLOCK *block)
{
    ULONG rateCode;
    ULONG bufferSizeCode;

    if (block == nullptr) {
        return FALSE;
    }
    rateCode = GetConfigField(block, ConfigRateCode);
    bufferSizeCode = GetConfigField(block, ConfigBufferSizeCode);
    if (rateCode == 9 || rateCode >= 11) {
        return FALSE;
    }
    if (GetConfigField(block, ConfigWord5Bit) != 0) {
        return FALSE;
    }
    if (GetConfigField(block, ConfigChannelCountCode) > 8) {
        return FALSE;
    }
    return bufferSizeCode >= 3 && bufferSizeCode <= 10;
}

static VOID StoreSettings(PDEVICE_CONTEXT context, const KRM_CONFIG_BLOCK *block)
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
    status = WdfRegistryAssignULong(deviceKey, &valueName, GetConfigField(block, ConfigRateCode));
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "SampleRate could not be stored %#x", status);
    }
    RtlInitUnicodeString(&valueName, ChannelCountValue);
    status = WdfRegistryAssignULong(deviceKey, &valueName, GetConfigField(block, ConfigChannelCountCode));
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE, "ChannelCountExponent could not be stored %#x", status);
    }
    WdfRegistryClose(deviceKey);
    WdfRegistryClose(parameters);
}

static BOOLEAN ApplySettingsLocked(PDEVICE_CONTEXT context, const SETTINGS_RECORD *record, PKRM_CONFIG_BLOCK block)
{
    BOOLEAN changed;

    ReadConfigBlock(context, block);
    changed = GetConfigField(block, ConfigBufferSizeCode) != record->bufferSizeCode ||
              GetConfigField(block, ConfigChannelCountCode) != record->channelCountCode ||
              GetConfigField(block, ConfigSampleFormat) != record->sampleFormat;
    if (GetConfigField(block, ConfigStreamEnable) != 0 && changed) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_DEVICE, "only the rate may change while streaming");
        return FALSE;
    }

    SetConfigField(block, ConfigRateCode, record->rateCode);
    SetConfigField(block, ConfigBufferSizeCode, record->bufferSizeCode);
    SetConfigField(block, ConfigChannelCountCode, record->channelCountCode);
    SetConfigField(block, ConfigSampleFormat, record->sampleFormat);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE,
                "new settings: rate code %u, buffer code %u, channel code %u, format %u",
                GetConfigField(block, ConfigRateCode), GetConfigField(block, ConfigBufferSizeCode),
                GetConfigField(block, ConfigChannelCountCode), GetConfigField(block, ConfigSampleFormat));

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
    KRM_CONFIG_BLOCK block;
    BOOLEAN applied;

    WdfWaitLockAcquire(context->StreamLock, nullptr);
    applied = ApplySettingsLocked(context, record, &block);
    WdfWaitLockRelease(context->StreamLock);
    if (applied) {
        StoreSettings(context, &block);
    }
}

// A refused change still succeeds; the client reads the settings back to learn the outcome.
NTSTATUS ApplySettings(WDFREQUEST request, PDEVICE_CONTEXT context)
{
    NTSTATUS status;
    PSETTINGS_RECORD record;

    status =
        WdfRequestRetrieveInputBuffer(request, sizeof(SETTINGS_RECORD), reinterpret_cast<PVOID *>(&record), nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    SetSettings(context, record);
    return STATUS_SUCCESS;
}

static VOID LoadSettings(PDEVICE_CONTEXT context, PKRM_CONFIG_BLOCK block)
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
        SetConfigField(block, ConfigRateCode, value);
    } else {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "no stored SampleRate %#x", status);
    }
    RtlInitUnicodeString(&valueName, ChannelCountValue);
    status = WdfRegistryQueryULong(deviceKey, &valueName, &value);
    if (NT_SUCCESS(status)) {
        SetConfigField(block, ConfigChannelCountCode, value);
    } else {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_DEVICE, "no stored ChannelCountExponent %#x", status);
    }
    WdfRegistryClose(deviceKey);
    WdfRegistryClose(parameters);
}

VOID RestoreSettings(PDEVICE_CONTEXT context)
{
    KRM_CONFIG_BLOCK block;

    WdfWaitLockAcquire(context->StreamLock, nullptr);
    ReadConfigBlock(context, &block);
    // The device comes up stopped.
    SetConfigFlag(&block, ConfigStreamEnable, FALSE);
    SetConfigFlag(&block, ConfigWord3Bits, FALSE);
    SetConfigFlag(&block, ConfigWord5Bit, FALSE);
    LoadSettings(context, &block);
    WriteConfigBlock(context, &block);
    WdfWaitLockRelease(context->StreamLock);
}
