#include "Database.h"

#include <registry/Store.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace registry::database {
namespace {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

// How long a call waits for another process's write transaction before it fails.
constexpr int kBusyTimeoutMs = 30'000;

static_assert(Store::RootKey(Hive::LocalMachine) == KeyId{1} && Store::RootKey(Hive::CurrentUser) == KeyId{2},
              "the schema creates the hives' roots under these ids");

constexpr const char *kSchema = R"sql(
CREATE TABLE keys (
  id     INTEGER PRIMARY KEY AUTOINCREMENT,  -- never reused, so a stale KeyId finds nothing
  parent INTEGER,                            -- NULL for a hive's root
  name   BLOB NOT NULL,                      -- as its creator spelled it
  folded BLOB NOT NULL,                      -- the folded name, for lookups and uniqueness
  UNIQUE (parent, folded)
);
CREATE TABLE vals (
  key    INTEGER NOT NULL,
  name   BLOB NOT NULL,
  folded BLOB NOT NULL,
  type   INTEGER NOT NULL,
  data   BLOB NOT NULL,
  UNIQUE (key, folded)
);
INSERT INTO keys (id, parent, name, folded) VALUES (1, NULL, x'', x''), (2, NULL, x'', x'');
PRAGMA user_version = 1;  -- kSchemaVersion
)sql";

void CreatePrivateFolder(const std::filesystem::path &root)
{
    const std::filesystem::path folder = root.has_filename() ? root : root.parent_path();
    if (folder.has_parent_path()) {
        std::filesystem::create_directories(folder.parent_path());
    }
    if (mkdir(folder.c_str(), 0700) != 0) {
        const int error = errno;
        if (error != EEXIST) {
            throw std::filesystem::filesystem_error("registry: cannot create the machine root", folder,
                                                    std::error_code(error, std::generic_category()));
        }
    }
}

std::int64_t ReadSchemaVersion(const Connection &db)
{
    Statement version(db, "PRAGMA user_version");
    version.Step();
    return version.ColumnInt64(0);
}

void CheckSchemaVersion(const Connection &db)
{
    const Transaction transaction(db, Transaction::Kind::Read);
    const std::int64_t version = ReadSchemaVersion(db);
    if (version != kSchemaVersion) {
        throw sqlite::Error(SQLITE_ERROR, "registry: the database has format " + std::to_string(version) +
                                              ", this build reads " + std::to_string(kSchemaVersion));
    }
}

// In WAL mode readers in every process go on while one writes, and a commit is appended to the
// log whole or not at all, whenever the writing process dies. Switching a database to WAL needs
// an exclusive lock for which SQLite does not wait, so a process opening the store while another
// switches it tries again until the busy timeout has passed.
void UseWriteAheadLog(const Connection &db)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        try {
            Statement mode(db, "PRAGMA journal_mode = WAL");
            if (mode.Step() && mode.ColumnText(0) == "wal") {
                return;
            }
        } catch (const sqlite::Error &error) {
            if ((error.code() & 0xFF) != SQLITE_BUSY) {
                throw;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw sqlite::Error(SQLITE_BUSY, "registry: the database could not be switched to write-ahead logging");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A database with the schema under `file`, unless one is there already: written whole under a
// name of this process and linked into place, which fails harmlessly when another process was
// quicker.
void CreateIfMissing(const std::filesystem::path &file)
{
    if (access(file.c_str(), F_OK) == 0) {
        return;
    }
    const std::filesystem::path draft = file.string() + ".new-" + std::to_string(getpid());
    std::filesystem::remove(draft);
    {
        const Connection db = Connection::Open(draft);
        db.Execute("PRAGMA synchronous = FULL");
        Transaction transaction(db, Transaction::Kind::Write);
        db.Execute(kSchema);
        transaction.Commit();
    }
    if (link(draft.c_str(), file.c_str()) != 0 && errno != EEXIST) {
        const int error = errno;
        std::filesystem::remove(draft);
        throw sqlite::Error(SQLITE_CANTOPEN, "registry: cannot create " + file.string() + ": " +
                                                 std::error_code(error, std::generic_category()).message());
    }
    std::filesystem::remove(draft);
}

} // namespace

const std::string kIntactValue = "typeof(type) = 'integer' AND type BETWEEN 0 AND 4294967295 AND typeof(data) = 'blob'";

Connection Open(const std::filesystem::path &root)
{
    CreatePrivateFolder(root);
    const std::filesystem::path file = root / kDatabaseFileName;
    CreateIfMissing(file);
    Connection db = Connection::Open(file);
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    UseWriteAheadLog(db);
    // A commit that has returned is on the disk, not only in the page cache.
    db.Execute("PRAGMA synchronous = FULL");
    CheckSchemaVersion(db);
    return db;
}

} // namespace registry::database
