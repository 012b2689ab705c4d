// Key paths: key names joined by backslashes, relative to some key; the empty path is that key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace registry {

inline constexpr char16_t kKeyPathSeparator = u'\\';

// The names along `path`, as views into it, or nullopt when a component is not a valid key name.
// An empty component ("a\\\\b", "\\a", "a\\") makes the path invalid.
std::optional<std::vector<std::u16string_view>> SplitKeyPath(std::u16string_view path);

// `parent` and `child` joined by one separator; either may be empty. Validity is left to the call
// that uses the result.
std::u16string JoinKeyPath(std::u16string_view parent, std::u16string_view child);

} // namespace registry
