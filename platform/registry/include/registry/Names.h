// Registry names: which strings may be names, and the form in which names compare.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace registry {

// Longest key name and longest value name, in UTF-16 code units.
inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;

// True when `name` can be one key name: 1 to kMaxKeyNameLength units, no backslash (it would
// address a deeper key) and no NUL. Check outside input (a serial number, say) here before making
// a path of it, so that it can only ever name one key below the one it is meant for.
bool IsValidKeyName(std::u16string_view name) noexcept;

// True when `name` can name a value: up to kMaxValueNameLength units and no NUL. The empty name is
// the key's default value; a backslash is an ordinary character in a value name.
bool IsValidValueName(std::u16string_view name) noexcept;

// The form in which names compare: each UTF-16 unit upper-cased on its own, surrogates unchanged.
// Two names are the same registry name exactly when their folded forms are equal.
std::u16string FoldName(std::u16string_view name);

} // namespace registry
