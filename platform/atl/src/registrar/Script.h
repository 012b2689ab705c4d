// A registrar script, parsed: the keys and values it registers under each root, with the rule
// that each key follows when it is registered and unregistered.
#pragma once

#include <windef.h>

#include <optional>
#include <string>
#include <vector>

namespace atl::registrar {

struct Value {
    DWORD type = 0;      // REG_SZ or REG_DWORD
    std::u16string text; // REG_SZ
    DWORD number = 0;    // REG_DWORD
};

struct NamedValue {
    std::u16string name;
    Value value;
};

enum class KeyRule {
    Keep,        // created if missing; removed on unregistration unless a subkey is left in it
    NoRemove,    // created if missing; never removed
    ForceRemove, // removed with its whole tree, then created anew; unregistered as Keep
    Delete,      // removed with its whole tree on registration; untouched on unregistration
};

struct Key {
    KeyRule rule = KeyRule::Keep;
    std::u16string name; // one name or a path below the parent
    std::optional<Value> defaultValue;
    std::vector<NamedValue> values;
    std::vector<Key> subkeys;
};

enum class RootName { ClassesRoot, CurrentUser, LocalMachine };

// A root's block: its values and subkeys, as a key that is never removed.
struct Root {
    RootName name;
    Key contents;
};

struct Script {
    std::vector<Root> roots;
};

} // namespace atl::registrar
