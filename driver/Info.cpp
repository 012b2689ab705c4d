// The device information text: identity and channels per rate, parsed at every preparation,
// and the requests that read them.
#include "Driver.h"

#include <ntstrsafe.h>

typedef struct _KRM_RATE_KEY {
    PCSTR Key;
    ULONG RateCode;
} KRM_RATE_KEY;

static const KRM_RATE_KEY RateKeys[] = {
    {"441:", RateCode44100},   {"48:", RateCode48000},      {"882:", RateCode88200},   {"96:", RateCode96000},
    {"1764:", RateCode176400}, {"192:", RateCode192000},    {"3528:", RateCode352800}, {"384:", RateCode384000},
    {"DSD64:", RateCodeDsd64}, {"DSD128:", RateCodeDsd128},
};

// One entry short of the table, as the record's count field allows.
#define KRM_MAX_PARSED_RATES (VEXLO_MAX_RATE_ENTRIES - 1)

static BOOLEAN StartsWith(PCSTR line, PCSTR key, PCSTR *value)
{
    size_t length = strlen(key);
    if (strncmp(line, key, length) != 0) {
        return FALSE;
    }
    *value = line + length;
    return TRUE;
}

// As strncpy: at most 32 characters, NUL-padded, no terminator when the value fills the field.
static VOID CopyIdentityField(CHAR (&field)[VEXLO_IDENTITY_TEXT_LENGTH], PCSTR value)
{
    size_t length = strnlen(value, sizeof(field));
    RtlZeroMemory(field, sizeof(field));
    RtlCopyMemory(field, value, length);
}

static BOOLEAN ParseLine(PDEVICE_CONTEXT context, PCSTR line)
{
    PCSTR value;

    if (StartsWith(line, "DVER:", &value)) {
        context->DeviceVersion = static_cast<ULONG>(atoi(value));
    } else if (StartsWith(line, "ID:", &value)) {
        context->Id = static_cast<ULONG>(atoi(value));
    } else if (StartsWith(line, "SN:", &value)) {
        CopyIdentityField(context->SerialNumber, value);
    } else if (StartsWith(line, "NAME:", &value)) {
        CopyIdentityField(context->Name, value);
    } else if (StartsWith(line, "TYPE:", &value)) {
        CopyIdentityField(context->Type, value);
    } else if (StartsWith(line, "MOD:", &value)) {
        CopyIdentityField(context->Model, value);
    } else {
        for (ULONG i = 0; i < ARRAYSIZE(RateKeys); i++) {
            if (!StartsWith(line, RateKeys[i].Key, &value)) {
                continue;
            }
            if (context->RateCount >= KRM_MAX_PARSED_RATES) {
                return FALSE;
            }
            context->RateTable[context->RateCount].RateCode = RateKeys[i].RateCode;
            context->RateTable[context->RateCount].MaxChannels = static_cast<USHORT>(atoi(value));
            context->RateCount++;
            return TRUE;
        }
        return FALSE;
    }
    return TRUE;
}

VOID ParseInformationText(PDEVICE_CONTEXT context)
{
    CHAR text[KRM_INFO_TEXT_BUFFER];
    PCHAR next = nullptr;
    USHORT length;

    RtlZeroMemory(text, sizeof(text));
    length = ReadInformationLength(context);
    // The last byte of the buffer stays NUL, whatever length the device claims.
    if (length > sizeof(text) - 1) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_INFO, "information text of %u bytes cut to %zu", length,
                    sizeof(text) - 1);
        length = sizeof(text) - 1;
    }
    ReadInformationText(context, text, length);

    context->RateCount = 0;
    for (PCHAR line = strtok_s(text, "\r", &next); line != nullptr; line = strtok_s(nullptr, "\r", &next)) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_INFO, "information line \"%s\"", line);
        if (!ParseLine(context, line)) {
            TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_INFO, "line matches no key");
        }
    }
}

VOID SetFriendlyName(WDFDEVICE device, PDEVICE_CONTEXT context)
{
    NTSTATUS status;
    CHAR name[128];
    ANSI_STRING ansiName;
    UNICODE_STRING friendlyName;
    WDF_DEVICE_PROPERTY_DATA property;

    // The precisions keep the format inside fields that carry no NUL at 32 characters.
    RtlZeroMemory(name, sizeof(name));
    RtlStringCbPrintfA(name, sizeof(name), "%.32s (%.32s)", context->Name, context->SerialNumber);
    RtlInitAnsiString(&ansiName, name);
    status = RtlAnsiStringToUnicodeString(&friendlyName, &ansiName, TRUE);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_INFO, "friendly name conversion failed %#x", status);
        return;
    }
    WDF_DEVICE_PROPERTY_DATA_INIT(&property, &DEVPKEY_Device_FriendlyName);
    property.Lcid = LOCALE_NEUTRAL;
    (void)WdfDeviceAssignProperty(device, &property, DEVPROP_TYPE_STRING, friendlyName.Length + sizeof(WCHAR),
                                  friendlyName.Buffer);
    RtlFreeUnicodeString(&friendlyName);
}

NTSTATUS CopyDeviceInfo(WDFREQUEST request, PDEVICE_CONTEXT context, ULONG_PTR *information)
{
    PDEVICE_INFO_RECORD record;

    // A short buffer gets nothing, and the request still succeeds.
    if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, sizeof(DEVICE_INFO_RECORD),
                                                   reinterpret_cast<PVOID *>(&record), nullptr))) {
        return STATUS_SUCCESS;
    }
    RtlCopyMemory(record->name, context->Name, sizeof(record->name));
    RtlCopyMemory(record->type, context->Type, sizeof(record->type));
    RtlCopyMemory(record->serialNumber, context->SerialNumber, sizeof(record->serialNumber));
    RtlCopyMemory(record->model, context->Model, sizeof(record->model));
    record->reserved = context->Reserved;
    record->id = context->Id;
    record->deviceVersion = context->DeviceVersion;
    *information = sizeof(DEVICE_INFO_RECORD);
    return STATUS_SUCCESS;
}

NTSTATUS CopyChannelTable(WDFREQUEST request, PDEVICE_CONTEXT context, ULONG_PTR *information)
{
    NTSTATUS status;
    PCHANNEL_TABLE_RECORD record;
    size_t length;

    status = WdfRequestRetrieveOutputBuffer(request, sizeof(CHANNEL_TABLE_RECORD), reinterpret_cast<PVOID *>(&record),
                                            &length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    record->count = context->RateCount;
    RtlZeroMemory(record->zero, sizeof(record->zero));
    for (ULONG i = 0; i < VEXLO_MAX_RATE_ENTRIES; i++) {
        record->entries[i].rateCode = context->RateTable[i].RateCode;
        record->entries[i].maxChannels = context->RateTable[i].MaxChannels;
        record->entries[i].zero = 0;
    }
    *information = length;
    return STATUS_SUCCESS;
}
