// HKEY_CLASSES_ROOT is no key of its own: it is HKLM\Software\Classes with HKCU\Software\Classes
// laid over it. These helpers say which real key a read or a write of HKCR\path means. Each looks
// at both hives in separate calls; a change made by another process in between is seen by the
// next call, as it would be after this one.
#pragma once

#include <registry/Store.h>

#include <string>
#include <string_view>
#include <vector>

namespace registry {

// Where each hive keeps its part of the view, relative to the hive's root.
inline constexpr std::u16string_view kClassesPath = u"Software\\Classes";

// The key that reads of HKCR\path see: the user's when it exists, else the machine's.
Result<KeyId> OpenClassesKey(Store &store, std::u16string_view path);

// The key that writes to HKCR\path go to, created when missing. An existing key is used where it
// is, the user's first. A new key joins the hive holding its nearest existing ancestor below the
// classes key (the user's first), so that a class registered for the user grows in the user's
// hive; one with no such ancestor goes to the machine.
Result<CreatedKey> CreateClassesKey(Store &store, std::u16string_view path);

// Subkeys of HKCR\path found in either hive, each once (spelled as the user's hive has it when
// both have it), in the order of their folded forms.
Result<std::vector<std::u16string>> EnumerateClassesSubkeys(Store &store, std::u16string_view path);

} // namespace registry
