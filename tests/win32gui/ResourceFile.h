// The data of one resource in a compiled resource file (.res), read the way the file is laid
// out: each entry a header (sizes, type, name, language...) and its data, on double-word
// boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace gui_test {

// The data of the resource of ordinal type `type` and ordinal name `name`; null when the file
// cannot be read or holds no such resource.
std::optional<std::vector<std::byte>> ReadResource(const std::filesystem::path &file, uint16_t type, uint16_t name);

} // namespace gui_test
