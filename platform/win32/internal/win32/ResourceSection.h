// A module's resources as the resource compiler wrote them: the binary .res format, which the
// build stores unchanged in the module's resource note. Each entry is a header (data size,
// header size, type, name, language and flags) followed by its data, both on 4-byte boundaries;
// a type or a name is a number (0xFFFF, then the number) or a NUL-terminated UTF-16 string.
//
// Parse checks every entry against the bytes it was given, so that nothing read later (the
// lookups, the data a caller receives) lies outside them; a damaged or cut section does not
// parse at all.
#pragma once

#include <winbase.h>
#include <winnt.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace win32 {

// A type or a name: a number, or a string kept in the form in which names compare (upper case).
using ResourceKey = std::variant<WORD, std::u16string>;

// The key a caller means by a type or name argument: MAKEINTRESOURCEW(n) or "#n" for the number
// n, any other string for itself. Null for an empty string or a "#" that is no number.
std::optional<ResourceKey> ResourceKeyFromArgument(LPCWSTR argument);

struct ResourceEntry {
    ResourceKey type;
    ResourceKey name;
    LANGID language = 0;
    const std::byte *header = nullptr; // where the entry begins: what stands for it (HRSRC)
    std::span<const std::byte> data;
};

class ResourceSection {
public:
    // The entries of `bytes`, which must hold whole, well-formed entries only; null if not.
    static std::optional<ResourceSection> Parse(std::span<const std::byte> bytes);

    // The entry for type, name and language, choosing the language as the system does: for
    // LANG_NEUTRAL/SUBLANG_NEUTRAL the user's language, then neutral ones, then any; for a
    // given language that language, its primary language, then a neutral one. Otherwise the
    // system error for what is missing: ERROR_RESOURCE_TYPE_NOT_FOUND,
    // ERROR_RESOURCE_NAME_NOT_FOUND or ERROR_RESOURCE_LANG_NOT_FOUND.
    std::variant<const ResourceEntry *, DWORD> Find(const ResourceKey &type, const ResourceKey &name,
                                                    LANGID language) const;

    // The entry that begins at `header`; null when none does.
    const ResourceEntry *EntryAt(const void *header) const;

    const std::vector<ResourceEntry> &Entries() const { return entries_; }

private:
    std::vector<ResourceEntry> entries_;
};

// The language the user works in, which resources are chosen for: US English on this system.
inline constexpr LANGID kUserLanguage = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

} // namespace win32
