#include <registry/ClassesRoot.h>

#include <registry/Names.h>
#include <registry/Path.h>

#include <map>
#include <optional>

namespace registry {
namespace {

// The user's hive first: where both hold a key, the user's wins.
constexpr Hive kHivesByPrecedence[] = {Hive::CurrentUser, Hive::LocalMachine};

Result<KeyId> OpenIn(Store &store, Hive hive, std::u16string_view path)
{
    return store.OpenKey(Store::RootKey(hive), JoinKeyPath(kClassesPath, path));
}

// The hive holding HKCR\path, the user's first; nullopt when neither does.
Result<std::optional<Hive>> HiveHolding(Store &store, std::u16string_view path)
{
    for (const Hive hive : kHivesByPrecedence) {
        const Result<KeyId> key = OpenIn(store, hive, path);
        if (key.ok()) {
            return std::optional<Hive>(hive);
        }
        if (key.status() != Status::NotFound) {
            return key.status();
        }
    }
    return std::optional<Hive>();
}

} // namespace

Result<KeyId> OpenClassesKey(Store &store, std::u16string_view path)
{
    for (const Hive hive : kHivesByPrecedence) {
        Result<KeyId> key = OpenIn(store, hive, path);
        if (key.status() != Status::NotFound) {
            return key;
        }
    }
    return Status::NotFound;
}

Result<CreatedKey> CreateClassesKey(Store &store, std::u16string_view path)
{
    const auto names = SplitKeyPath(path);
    if (!names) {
        return Status::InvalidName;
    }
    // From the key itself up to its first component: the deepest one that exists decides.
    for (std::size_t depth = names->size(); depth > 0; --depth) {
        const std::u16string_view last = (*names)[depth - 1];
        const std::u16string_view prefix =
            path.substr(0, static_cast<std::size_t>(last.data() - path.data()) + last.size());
        const Result<std::optional<Hive>> holder = HiveHolding(store, prefix);
        if (!holder.ok()) {
            return holder.status();
        }
        if (*holder) {
            return store.CreateKey(Store::RootKey(**holder), JoinKeyPath(kClassesPath, path));
        }
    }
    return store.CreateKey(Store::RootKey(Hive::LocalMachine), JoinKeyPath(kClassesPath, path));
}

Result<std::vector<std::u16string>> EnumerateClassesSubkeys(Store &store, std::u16string_view path)
{
    // Folded name to spelling; the user's hive goes first, so its spelling is the one kept.
    std::map<std::u16string, std::u16string> merged;
    bool found = false;
    for (const Hive hive : kHivesByPrecedence) {
        const Result<KeyId> key = OpenIn(store, hive, path);
        if (key.status() == Status::NotFound) {
            continue;
        }
        if (!key.ok()) {
            return key.status();
        }
        Result<std::vector<std::u16string>> subkeys = store.EnumerateSubkeys(*key);
        if (subkeys.status() == Status::KeyDeleted) {
            continue; // deleted since it was opened: as if it had never been found
        }
        if (!subkeys.ok()) {
            return subkeys.status();
        }
        found = true;
        for (std::u16string &name : *std::move(subkeys)) {
            std::u16string folded = FoldName(name);
            merged.try_emplace(std::move(folded), std::move(name));
        }
    }
    if (!found) {
        return Status::NotFound;
    }
    std::vector<std::u16string> names;
    names.reserve(merged.size());
    for (auto &entry : merged) {
        names.push_back(std::move(entry.second));
    }
    return names;
}

} // namespace registry
