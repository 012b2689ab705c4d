// Bounded string formatting for drivers. The wide form accepts the numeric conversions
// (d, i, u, x, X with their length modifiers); a format with string or character
// conversions is refused.
#pragma once

#include <ntddk.h>

#define STATUS_BUFFER_OVERFLOW_STRSAFE STATUS_BUFFER_OVERFLOW

extern "C" {
NTSTATUS RtlStringCbPrintfW(PWCHAR Destination, size_t DestinationSizeInBytes, PCWSTR Format, ...);
NTSTATUS RtlStringCbPrintfA(PCHAR Destination, size_t DestinationSizeInBytes, PCSTR Format, ...)
    __attribute__((format(printf, 3, 4)));
}
