#include "ResourceFile.h"

#include <fstream>
#include <iterator>

namespace gui_test {
namespace {

uint32_t Read32(const std::vector<std::byte> &data, size_t at)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(std::to_integer<uint8_t>(data[at + i])) << (8 * i);
    }
    return value;
}

uint16_t Read16(const std::vector<std::byte> &data, size_t at)
{
    return static_cast<uint16_t>(std::to_integer<uint8_t>(data[at]) | (std::to_integer<uint8_t>(data[at + 1]) << 8));
}

} // namespace

std::optional<std::vector<std::byte>> ReadResource(const std::filesystem::path &file, uint16_t type, uint16_t name)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> data(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        data[i] = static_cast<std::byte>(raw[i]);
    }
    size_t at = 0;
    while (at + 16 <= data.size()) {
        uint32_t dataSize = Read32(data, at);
        uint32_t headerSize = Read32(data, at + 4);
        if (headerSize < 16 || at + headerSize + dataSize > data.size()) {
            return std::nullopt;
        }
        // Only ordinal type and name are looked for: 0xFFFF then the ordinal, each.
        bool ordinalType = Read16(data, at + 8) == 0xFFFF;
        bool ordinalName = ordinalType && Read16(data, at + 12) == 0xFFFF;
        if (ordinalName && Read16(data, at + 10) == type && Read16(data, at + 14) == name) {
            auto begin = data.begin() + static_cast<ptrdiff_t>(at + headerSize);
            return std::vector<std::byte>(begin, begin + dataSize);
        }
        at = (at + headerSize + dataSize + 3) & ~size_t{3};
    }
    return std::nullopt;
}

} // namespace gui_test
