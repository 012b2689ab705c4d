// Text as the platform carries it: Windows' UTF-16 at the interface, this machine's UTF-8 in
// paths and messages underneath.
#pragma once

#include <string>
#include <string_view>

namespace win32 {

// Unpaired surrogates become U+FFFD.
std::string Utf8(std::u16string_view text);
// Bytes that are not UTF-8 become U+FFFD.
std::u16string Utf16(std::string_view text);

// Whether two names are the same when case is ignored, unit by unit as the system compares
// file and module names.
bool SameNameIgnoringCase(std::u16string_view a, std::u16string_view b);

} // namespace win32
