// Counted strings of the run-time library.
#include "Verifier.h"

#include <ntddk.h>

#include <new>

extern "C" void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    size_t length = 0;
    while (SourceString != nullptr && SourceString[length] != 0) {
        ++length;
    }
    DestinationString->Buffer = const_cast<PWCHAR>(SourceString);
    DestinationString->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    DestinationString->MaximumLength = static_cast<USHORT>(SourceString != nullptr ? (length + 1) * sizeof(WCHAR) : 0);
}

extern "C" void RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString)
{
    size_t length = SourceString != nullptr ? strlen(SourceString) : 0;
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    DestinationString->Length = static_cast<USHORT>(length);
    DestinationString->MaximumLength = static_cast<USHORT>(SourceString != nullptr ? length + 1 : 0);
}

extern "C" NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                                 BOOLEAN AllocateDestinationString)
{
    kernel::verifier::CheckPassive("RtlAnsiStringToUnicodeString");
    size_t bytes = (static_cast<size_t>(SourceString->Length) + 1) * sizeof(WCHAR);
    if (bytes > 0xFFFF) {
        return STATUS_INVALID_PARAMETER;
    }
    if (AllocateDestinationString) {
        DestinationString->Buffer = new (std::nothrow) WCHAR[SourceString->Length + 1];
        if (DestinationString->Buffer == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        DestinationString->MaximumLength = static_cast<USHORT>(bytes);
        kernel::verifier::Acquired(kernel::verifier::Resource::StringBuffer, DestinationString->Buffer, bytes,
                                   __builtin_return_address(0));
    } else if (DestinationString->MaximumLength < SourceString->Length * sizeof(WCHAR)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (USHORT i = 0; i < SourceString->Length; ++i) {
        DestinationString->Buffer[i] = static_cast<unsigned char>(SourceString->Buffer[i]);
    }
    DestinationString->Length = static_cast<USHORT>(SourceString->Length * sizeof(WCHAR));
    if (DestinationString->MaximumLength >= DestinationString->Length + sizeof(WCHAR)) {
        DestinationString->Buffer[SourceString->Length] = 0;
    }
    return STATUS_SUCCESS;
}

extern "C" void RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    kernel::verifier::Released(kernel::verifier::Resource::StringBuffer, UnicodeString->Buffer);
    delete[] UnicodeString->Buffer;
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}
