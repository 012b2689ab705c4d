// UTF-8 to UTF-16, strictly: the device's texts are either valid UTF-8 or an error.
#pragma once

#include <string>
#include <string_view>

namespace devicelib {

// Throws std::range_error("bad conversion") for malformed, overlong or truncated sequences,
// surrogate code points and code points above U+10FFFF.
std::u16string Utf8ToUtf16(std::string_view text);

} // namespace devicelib
