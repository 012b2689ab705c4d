#include <win32/Text.h>
#include <win32/VersionInfo.h>

#include <winerror.h>
#include <winver.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace win32 {

namespace {

// Length, value length, type, then the key.
constexpr size_t kBlockHeader = 3 * sizeof(WORD);
constexpr WORD kTextType = 1;
constexpr std::u16string_view kRootKey = u"VS_VERSION_INFO";

size_t AlignUp4(size_t offset)
{
    return (offset + 3) & ~size_t{3};
}

WORD ReadWord(std::span<const std::byte> bytes, size_t offset)
{
    WORD value;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// One block of the tree. Offsets are from the start of the resource, which alignment is
// counted from.
struct Block {
    std::u16string key;
    VersionValue value;
    size_t childrenBegin = 0;
    size_t end = 0;
};

// The block at `offset`, which must end by `limit`; null when it is damaged.
std::optional<Block> ReadBlock(std::span<const std::byte> info, size_t offset, size_t limit)
{
    if (offset > limit || limit - offset < kBlockHeader) {
        return std::nullopt;
    }
    const size_t length = ReadWord(info, offset);
    const WORD valueLength = ReadWord(info, offset + sizeof(WORD));
    const bool text = ReadWord(info, offset + 2 * sizeof(WORD)) == kTextType;
    if (length < kBlockHeader || length > limit - offset) {
        return std::nullopt;
    }
    Block block;
    block.end = offset + length;
    size_t at = offset + kBlockHeader;
    for (;; at += sizeof(char16_t)) {
        if (at + sizeof(char16_t) > block.end) {
            return std::nullopt;
        }
        char16_t unit;
        std::memcpy(&unit, info.data() + at, sizeof(unit));
        if (unit == 0) {
            break;
        }
        block.key.push_back(unit);
    }
    const size_t valueBegin = AlignUp4(at + sizeof(char16_t));
    const size_t valueBytes = text ? size_t{valueLength} * sizeof(char16_t) : valueLength;
    if (valueBytes > 0 && (valueBegin > block.end || valueBytes > block.end - valueBegin)) {
        return std::nullopt;
    }
    block.value.bytes = valueBytes > 0 ? info.subspan(valueBegin, valueBytes) : std::span<const std::byte>();
    block.value.length = valueLength;
    block.childrenBegin = std::min(AlignUp4(valueBegin + valueBytes), block.end);
    return block;
}

} // namespace

size_t VersionInfoLength(std::span<const std::byte> resource)
{
    std::optional<Block> root = ReadBlock(resource, 0, resource.size());
    return root && root->key == kRootKey ? root->end : 0;
}

std::variant<VersionValue, DWORD> QueryVersionValue(std::span<const std::byte> info, std::u16string_view path)
{
    std::optional<Block> block = ReadBlock(info, 0, info.size());
    if (!block || block->key != kRootKey) {
        return DWORD{ERROR_INVALID_DATA};
    }
    bool atRoot = true;
    size_t start = 0;
    while (start < path.size()) {
        const size_t separator = std::min(path.find(u'\\', start), path.size());
        const std::u16string_view key = path.substr(start, separator - start);
        start = separator + 1;
        if (key.empty()) {
            continue; // "\\" and leading or trailing separators name no block
        }
        std::optional<Block> match;
        for (size_t child = block->childrenBegin; child < block->end && !match;) {
            std::optional<Block> candidate = ReadBlock(info, child, block->end);
            if (!candidate) {
                return DWORD{ERROR_INVALID_DATA};
            }
            child = AlignUp4(candidate->end);
            if (SameNameIgnoringCase(candidate->key, key)) {
                match = std::move(candidate);
            }
        }
        if (!match) {
            return DWORD{ERROR_RESOURCE_TYPE_NOT_FOUND};
        }
        block = std::move(match);
        atRoot = false;
    }
    // The root's value is the fixed information, which a caller reads as the whole structure.
    if (atRoot && block->value.bytes.size() < sizeof(VS_FIXEDFILEINFO)) {
        return DWORD{ERROR_RESOURCE_TYPE_NOT_FOUND};
    }
    return block->value;
}

} // namespace win32
