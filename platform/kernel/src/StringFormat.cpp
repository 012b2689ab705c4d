#include <ntstrsafe.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

NTSTATUS FormatNarrow(PCHAR destination, size_t size, PCSTR format, va_list args)
{
    if (destination == nullptr || size == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    int written = std::vsnprintf(destination, size, format, args);
    if (written < 0) {
        destination[0] = '\0';
        return STATUS_INVALID_PARAMETER;
    }
    return static_cast<size_t>(written) < size ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW_STRSAFE;
}

// Narrows an ASCII wide format whose conversions all take integers; anything else is refused,
// since a wide string argument cannot pass through the narrow formatter.
bool NarrowNumericFormat(PCWSTR format, std::string &narrow)
{
    static constexpr char kNumericConversions[] = "diuxXo";
    static constexpr char kModifiers[] = "-+ #0123456789.hlLqjzt";
    bool inConversion = false;
    for (PCWSTR p = format; *p != 0; ++p) {
        if (*p > 0x7F) {
            return false;
        }
        char c = static_cast<char>(*p);
        narrow.push_back(c);
        if (!inConversion) {
            inConversion = c == '%';
        } else if (c == '%' && narrow.size() >= 2 && narrow[narrow.size() - 2] == '%') {
            inConversion = false;
        } else if (std::strchr(kNumericConversions, c) != nullptr) {
            inConversion = false;
        } else if (std::strchr(kModifiers, c) == nullptr) {
            return false;
        }
    }
    return !inConversion;
}

} // namespace

extern "C" NTSTATUS RtlStringCbPrintfA(PCHAR Destination, size_t DestinationSizeInBytes, PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    NTSTATUS status = FormatNarrow(Destination, DestinationSizeInBytes, Format, args);
    va_end(args);
    return status;
}

extern "C" NTSTATUS RtlStringCbPrintfW(PWCHAR Destination, size_t DestinationSizeInBytes, PCWSTR Format, ...)
{
    size_t capacity = DestinationSizeInBytes / sizeof(WCHAR);
    if (Destination == nullptr || capacity == 0 || Format == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::string narrowFormat;
    if (!NarrowNumericFormat(Format, narrowFormat)) {
        Destination[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    std::string text(capacity, '\0');
    va_list args;
    va_start(args, Format);
    NTSTATUS status = FormatNarrow(text.data(), capacity, narrowFormat.c_str(), args);
    va_end(args);
    size_t i = 0;
    for (; i + 1 < capacity && text[i] != '\0'; ++i) {
        Destination[i] = static_cast<unsigned char>(text[i]);
    }
    Destination[i] = 0;
    return status;
}
