// The database file under the machine root: its schema, and opening it for a Store or for the
// check at a host's start, which both must create and read it the same way.
#pragma once

#include "Sqlite.h"

#include <filesystem>
#include <string>

namespace registry::database {

constexpr std::int64_t kSchemaVersion = 1;

// Opens the database under `root`, creating the folder (mode 0700) and, when it is missing, a
// database with the schema: made whole under a name of its own and linked into place, so that a
// process killed while creating it leaves no empty registry behind. The connection is in WAL
// mode with full synchronisation. Throws sqlite::Error (std::filesystem::filesystem_error for the
// folder) when it cannot.
sqlite::Connection Open(const std::filesystem::path &root);

// A value row as this store writes it: a type of 32 bits and data that is a blob. A row that is
// not, because the file was damaged on disk, reads as absent; the next write of the value
// replaces it whole, and the other values are read as ever.
extern const std::string kIntactValue;

} // namespace registry::database
