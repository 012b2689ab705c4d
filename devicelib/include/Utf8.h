// UTF-8 to UTF-16, strictly: the device's texts are either valid UTF-8 or an error; and back,
// for showing UTF-16 text on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace devicelib {

// Throws std::range_error("bad conversion") for malformed, overlong or truncated sequences,
// surrogate code points and code points above U+10FFFF.
std::u16string Utf8ToUtf16(std::string_view text);

// A surrogate without its other half becomes U+FFFD: what is shown never fails.
std::string Utf16ToUtf8(std::u16string_view text);

} // namespace devicelib
