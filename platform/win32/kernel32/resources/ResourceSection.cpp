#include <win32/ResourceSection.h>

#include <winuser.h>

#include <registry/Names.h>

#include <algorithm>
#include <cstring>

namespace win32 {

namespace {

constexpr WORD kNumberMark = 0xFFFF;
// After the type and name: data version, memory flags, language, version, characteristics.
constexpr size_t kHeaderTail = 16;
constexpr size_t kLanguageInTail = 6;

size_t AlignUp4(size_t offset)
{
    return (offset + 3) & ~size_t{3};
}

// Reads never assume alignment: a section handed over by a caller need not be aligned.
template <typename Value>
Value Read(std::span<const std::byte> bytes, size_t offset)
{
    Value value;
    std::memcpy(&value, bytes.data() + offset, sizeof(value));
    return value;
}

// A type or name field at `offset` within the header `header`; its end in `next`.
std::optional<ResourceKey> ReadKey(std::span<const std::byte> header, size_t offset, size_t &next)
{
    if (offset + sizeof(WORD) > header.size()) {
        return std::nullopt;
    }
    if (Read<WORD>(header, offset) == kNumberMark) {
        if (offset + 2 * sizeof(WORD) > header.size()) {
            return std::nullopt;
        }
        next = offset + 2 * sizeof(WORD);
        return Read<WORD>(header, offset + sizeof(WORD));
    }
    std::u16string name;
    for (size_t at = offset; at + sizeof(char16_t) <= header.size(); at += sizeof(char16_t)) {
        const char16_t unit = Read<char16_t>(header, at);
        if (unit == 0) {
            next = at + sizeof(char16_t);
            return registry::FoldName(name);
        }
        name.push_back(unit);
    }
    return std::nullopt;
}

bool IsMarker(const ResourceEntry &entry)
{
    // The format's first entry, which says it is the 32-bit format: type 0, name 0, no data.
    return entry.type == ResourceKey(WORD{0}) && entry.data.empty();
}

// The languages to try, in order, for what a caller asked.
std::vector<LANGID> LanguagesFor(LANGID asked)
{
    const LANGID neutral = MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);
    const WORD sublanguage = SUBLANGID(asked);
    if (PRIMARYLANGID(asked) == LANG_NEUTRAL &&
        (sublanguage == SUBLANG_DEFAULT || sublanguage == SUBLANG_SYS_DEFAULT)) {
        // The user's and the system's default language are the user's language here.
        asked = kUserLanguage;
    }
    if (asked == neutral) {
        return {kUserLanguage, MAKELANGID(PRIMARYLANGID(kUserLanguage), SUBLANG_NEUTRAL), neutral,
                MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT)};
    }
    return {asked, MAKELANGID(PRIMARYLANGID(asked), SUBLANG_NEUTRAL), neutral};
}

} // namespace

std::optional<ResourceKey> ResourceKeyFromArgument(LPCWSTR argument)
{
    if (IS_INTRESOURCE(argument)) {
        return static_cast<WORD>(reinterpret_cast<ULONG_PTR>(argument));
    }
    const std::u16string_view text(argument);
    if (text.empty()) {
        return std::nullopt;
    }
    if (text.front() != u'#') {
        return registry::FoldName(text);
    }
    // "#123" names the number 123, read as the system reads it: decimal digits, kept to 16 bits.
    if (text.size() == 1) {
        return std::nullopt;
    }
    DWORD number = 0;
    for (char16_t digit : text.substr(1)) {
        if (digit < u'0' || digit > u'9') {
            return std::nullopt;
        }
        number = number * 10 + static_cast<DWORD>(digit - u'0');
        if (number > 0xFFFF) {
            return std::nullopt;
        }
    }
    return static_cast<WORD>(number);
}

std::optional<ResourceSection> ResourceSection::Parse(std::span<const std::byte> bytes)
{
    ResourceSection section;
    size_t offset = 0;
    while (offset < bytes.size()) {
        if (bytes.size() - offset < 2 * sizeof(DWORD)) {
            return std::nullopt;
        }
        const size_t dataSize = Read<DWORD>(bytes, offset);
        const size_t headerSize = Read<DWORD>(bytes, offset + sizeof(DWORD));
        const size_t remaining = bytes.size() - offset;
        if (headerSize > remaining || dataSize > remaining - headerSize || headerSize % 4 != 0) {
            return std::nullopt;
        }
        const std::span<const std::byte> header = bytes.subspan(offset, headerSize);
        size_t at = 2 * sizeof(DWORD);
        std::optional<ResourceKey> type = ReadKey(header, at, at);
        std::optional<ResourceKey> name = type ? ReadKey(header, at, at) : std::nullopt;
        if (!name || AlignUp4(at) + kHeaderTail != headerSize) {
            return std::nullopt;
        }
        ResourceEntry entry{std::move(*type), std::move(*name), Read<LANGID>(header, AlignUp4(at) + kLanguageInTail),
                            header.data(), bytes.subspan(offset + headerSize, dataSize)};
        if (!IsMarker(entry)) {
            section.entries_.push_back(std::move(entry));
        }
        // The last entry's padding may be left out.
        offset = std::min(AlignUp4(offset + headerSize + dataSize), bytes.size());
    }
    return section;
}

std::variant<const ResourceEntry *, DWORD> ResourceSection::Find(const ResourceKey &type, const ResourceKey &name,
                                                                 LANGID language) const
{
    std::vector<const ResourceEntry *> named;
    bool typeFound = false;
    for (const ResourceEntry &entry : entries_) {
        if (entry.type != type) {
            continue;
        }
        typeFound = true;
        if (entry.name == name) {
            named.push_back(&entry);
        }
    }
    if (!typeFound) {
        return DWORD{ERROR_RESOURCE_TYPE_NOT_FOUND};
    }
    if (named.empty()) {
        return DWORD{ERROR_RESOURCE_NAME_NOT_FOUND};
    }
    for (LANGID candidate : LanguagesFor(language)) {
        for (const ResourceEntry *entry : named) {
            if (entry->language == candidate) {
                return entry;
            }
        }
    }
    if (language != MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL)) {
        return DWORD{ERROR_RESOURCE_LANG_NOT_FOUND};
    }
    // Asked for no language in particular: the first of any, in the order of language ids.
    return *std::min_element(named.begin(), named.end(),
                             [](const ResourceEntry *a, const ResourceEntry *b) { return a->language < b->language; });
}

const ResourceEntry *ResourceSection::EntryAt(const void *header) const
{
    for (const ResourceEntry &entry : entries_) {
        if (entry.header == header) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace win32
