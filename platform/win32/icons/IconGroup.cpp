// An icon group (RT_GROUP_ICON): a 6-byte header (reserved 0, type 1 for icons, the count) and
// one 14-byte entry per image: width, height (0 for 256), colour count, reserved, planes, bits
// per pixel, the image's size and its RT_ICON id.
#include <win32/Icons.h>

#include <cstdlib>
#include <cstring>

namespace win32 {

namespace {

constexpr size_t kGroupHeader = 6;
constexpr size_t kGroupEntry = 14;
constexpr WORD kIconType = 1;

struct GroupEntry {
    int width;
    int height;
    int depth;
    WORD id;
};

WORD ReadWord(std::span<const std::byte> bytes, size_t offset)
{
    WORD value;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

int Side(std::byte stored)
{
    return stored == std::byte{0} ? 256 : std::to_integer<int>(stored);
}

// Bits per pixel, from the colour count for entries that leave the bit count out.
int Depth(WORD bitCount, std::byte colourCount)
{
    if (bitCount != 0) {
        return bitCount;
    }
    int colours = std::to_integer<int>(colourCount);
    if (colours == 0) {
        return 8;
    }
    int bits = 1;
    while ((1 << bits) < colours) {
        ++bits;
    }
    return bits;
}

std::optional<std::vector<GroupEntry>> Entries(std::span<const std::byte> group)
{
    if (group.size() < kGroupHeader || ReadWord(group, 0) != 0 || ReadWord(group, 2) != kIconType) {
        return std::nullopt;
    }
    const size_t count = ReadWord(group, 4);
    if (count == 0 || (group.size() - kGroupHeader) / kGroupEntry < count) {
        return std::nullopt;
    }
    std::vector<GroupEntry> entries;
    for (size_t i = 0; i < count; ++i) {
        const std::span<const std::byte> entry = group.subspan(kGroupHeader + i * kGroupEntry, kGroupEntry);
        entries.push_back({Side(entry[0]), Side(entry[1]), Depth(ReadWord(entry, 6), entry[2]), ReadWord(entry, 12)});
    }
    return entries;
}

} // namespace

std::optional<WORD> ChooseIconImage(std::span<const std::byte> group, int width, int height, int displayDepth)
{
    std::optional<std::vector<GroupEntry>> entries = Entries(group);
    if (!entries) {
        return std::nullopt;
    }
    // The size: the closest that does not exceed the one asked for; when all do, the closest.
    const GroupEntry *bySize = nullptr;
    bool bySizeFits = false;
    int bySizeDistance = 0;
    for (const GroupEntry &entry : *entries) {
        const bool fits = entry.width <= width && entry.height <= height;
        const int distance = std::abs(width - entry.width) + std::abs(height - entry.height);
        if (bySize == nullptr || (fits && !bySizeFits) || (fits == bySizeFits && distance < bySizeDistance)) {
            bySize = &entry;
            bySizeFits = fits;
            bySizeDistance = distance;
        }
    }
    // Among the images of that size: the display's depth, else the deepest below it, else the
    // shallowest; the first of equals.
    const GroupEntry *chosen = nullptr;
    for (const GroupEntry &entry : *entries) {
        if (entry.width != bySize->width || entry.height != bySize->height) {
            continue;
        }
        if (chosen == nullptr) {
            chosen = &entry;
            continue;
        }
        const bool fits = entry.depth <= displayDepth;
        const bool chosenFits = chosen->depth <= displayDepth;
        if ((fits && !chosenFits) || (fits && chosenFits && entry.depth > chosen->depth) ||
            (!fits && !chosenFits && entry.depth < chosen->depth)) {
            chosen = &entry;
        }
    }
    return chosen->id;
}

} // namespace win32
