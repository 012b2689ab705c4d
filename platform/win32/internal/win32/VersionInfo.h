// The version resource's tree of blocks (see winver.h), read within the bytes given: every
// length is checked against its parent's, so a damaged or cut resource yields an error, never a
// read beyond it.
#pragma once

#include <windef.h>

#include <cstddef>
#include <span>
#include <string_view>
#include <variant>

namespace win32 {

struct VersionValue {
    std::span<const std::byte> bytes; // the value, inside the resource
    UINT length = 0;                  // as VerQueryValueW gives it: characters for text, else bytes
};

// The root block's length when `resource` begins with a well-formed "VS_VERSION_INFO" block
// that fits in it; 0 otherwise.
size_t VersionInfoLength(std::span<const std::byte> resource);

// The value at `path` ("\", "\VarFileInfo\Translation", "\StringFileInfo\040904b0\FileVersion";
// keys compare without regard to case). ERROR_RESOURCE_TYPE_NOT_FOUND when there is no such
// block, ERROR_INVALID_DATA when a block on the way is damaged.
std::variant<VersionValue, DWORD> QueryVersionValue(std::span<const std::byte> info, std::u16string_view path);

} // namespace win32
