// The registry's check at a host's start: a damaged database is moved aside and replaced by a
// new one holding every key and value that could still be read from it, so that settings are
// kept where they can be and written again where they cannot.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace registry {

struct StoreCheck {
    bool damaged = false;             // false: sound, or no database yet; the rest is empty then
    std::string damage;               // what was wrong with it, for a person
    std::filesystem::path keptAs;     // the damaged file, moved aside with its log
    std::size_t keysRecovered = 0;    // keys in the new database (the hives' roots not counted)
    std::size_t keysByFoldedName = 0; // of those, keys whose spelling was lost: named in capitals
    std::size_t valuesRecovered = 0;
    std::size_t unreachable = 0; // keys and values read whose key above was lost
};

// Checks the database under `root`: an empty file (truncated), a file that is no database or holds
// no registry, or pages that do not hold together are damage. A damaged database is renamed, with
// its write-ahead log, to `registry.sqlite3.damaged-<UTC time>`, and a new one is written with what
// can be read from it. Only for the one process that opens the store at that moment (the device
// host, under its instance lock). Throws std::runtime_error (std::filesystem::filesystem_error)
// when the database can be neither checked nor moved aside.
StoreCheck CheckAndRecover(const std::filesystem::path &root);

} // namespace registry
