#include <registry/Recovery.h>

#include "Database.h"
#include "Sqlite.h"

#include <registry/Store.h>

#include <time.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace registry {
namespace {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

bool IsDamage(const sqlite::Error &error)
{
    const int code = error.code() & 0xFF;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

std::uintmax_t SizeOf(const std::filesystem::path &file)
{
    std::error_code missing;
    const std::uintmax_t size = std::filesystem::file_size(file, missing);
    return missing ? 0 : size;
}

std::filesystem::path WithSuffix(const std::filesystem::path &file, const char *suffix)
{
    return file.string() + suffix;
}

// What is wrong with the database in `file`, or nothing.
std::optional<std::string> DamageOf(const std::filesystem::path &file)
{
    // A committed database is never empty; its last commits may still be in the log only.
    if (SizeOf(file) == 0 && SizeOf(WithSuffix(file, "-wal")) == 0) {
        return "the file is empty (0 bytes): it was truncated";
    }
    try {
        const Connection db = Connection::Open(file);
        sqlite3_busy_timeout(db.get(), 30'000);
        Statement check(db, "PRAGMA quick_check(3)");
        std::string problems;
        while (check.Step()) {
            if (check.ColumnText(0) != "ok") {
                problems += (problems.empty() ? "" : "; ") + std::string(check.ColumnText(0));
            }
        }
        if (!problems.empty()) {
            return "its pages do not hold together: " + problems;
        }
        Statement tables(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN ('keys', 'vals')");
        if (!tables.Step() || tables.ColumnInt64(0) != 2) {
            return "it is a database, but holds no registry";
        }
    } catch (const sqlite::Error &error) {
        if (!IsDamage(error)) {
            throw;
        }
        return std::string("SQLite cannot read it: ") + sqlite3_errstr(error.code());
    }
    return std::nullopt;
}

// Renames the database and its log to one free `<name>.damaged-<UTC time>[-n]`.
std::filesystem::path SetAside(const std::filesystem::path &file)
{
    const time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &utc);
    std::filesystem::path aside = file.string() + ".damaged-" + stamp;
    for (int n = 2; std::filesystem::exists(aside); ++n) {
        aside = file.string() + ".damaged-" + stamp + "-" + std::to_string(n);
    }
    std::filesystem::rename(file, aside);
    for (const char *suffix : {"-wal", "-shm"}) {
        if (std::filesystem::exists(WithSuffix(file, suffix))) {
            std::filesystem::rename(WithSuffix(file, suffix), WithSuffix(aside, suffix));
        }
    }
    return aside;
}

struct KeyRow {
    std::int64_t parent; // 0 for a hive's root
    std::vector<std::byte> name;
    std::vector<std::byte> folded;
    bool spelled; // false: read from the index, named by its folded name
};

struct ValueRow {
    std::int64_t key;
    std::vector<std::byte> name;
    std::vector<std::byte> folded;
    std::int64_t type;
    std::vector<std::byte> data;
};

std::vector<std::byte> Copy(std::span<const std::byte> bytes)
{
    return {bytes.begin(), bytes.end()};
}

// Hands each row of `sql` to `take` as far as the file can be read: damage ends the walk, and
// what was read before it stays.
template <typename Take>
void ReadWhatCanBeRead(const Connection &db, const std::string &sql, Take &&take)
{
    try {
        Statement rows(db, sql);
        while (rows.Step()) {
            take(rows);
        }
    } catch (const sqlite::Error &) {
    }
}

// Every key that can be read: in id order up to the damage and back down to it from the end,
// then from the index of (parent, folded name), which outlives a lost table page but has no
// spelling.
std::map<std::int64_t, KeyRow> ReadKeys(const Connection &db)
{
    std::map<std::int64_t, KeyRow> keys;
    const std::string intact =
        "SELECT id, coalesce(parent, 0), name, folded FROM keys NOT INDEXED WHERE typeof(name) = 'blob' AND "
        "typeof(folded) = 'blob' AND typeof(coalesce(parent, 0)) = 'integer' ORDER BY id";
    for (const std::string &order : {intact, intact + " DESC"}) {
        ReadWhatCanBeRead(db, order, [&](const Statement &row) {
            keys.try_emplace(row.ColumnInt64(0),
                             KeyRow{row.ColumnInt64(1), Copy(row.ColumnBlob(2)), Copy(row.ColumnBlob(3)), true});
        });
    }
    ReadWhatCanBeRead(db,
                      "SELECT id, coalesce(parent, 0), folded FROM keys INDEXED BY sqlite_autoindex_keys_1 WHERE "
                      "typeof(folded) = 'blob' AND typeof(coalesce(parent, 0)) = 'integer'",
                      [&](const Statement &row) {
                          const std::vector<std::byte> folded = Copy(row.ColumnBlob(2));
                          keys.try_emplace(row.ColumnInt64(0), KeyRow{row.ColumnInt64(1), folded, folded, false});
                      });
    return keys;
}

// Every intact value that can be read, by row in the order values were made.
std::map<std::int64_t, ValueRow> ReadValues(const Connection &db)
{
    std::map<std::int64_t, ValueRow> values;
    const std::string intact = "SELECT rowid, key, name, folded, type, data FROM vals NOT INDEXED WHERE " +
                               database::kIntactValue +
                               " AND typeof(key) = 'integer' AND typeof(name) = 'blob' AND typeof(folded) = 'blob' "
                               "ORDER BY rowid";
    for (const std::string &order : {intact, intact + " DESC"}) {
        ReadWhatCanBeRead(db, order, [&](const Statement &row) {
            values.try_emplace(row.ColumnInt64(0),
                               ValueRow{row.ColumnInt64(1), Copy(row.ColumnBlob(2)), Copy(row.ColumnBlob(3)),
                                        row.ColumnInt64(4), Copy(row.ColumnBlob(5))});
        });
    }
    return values;
}

// Writes what was read into the new database: each key under a parent that made it (parents have
// the smaller ids), each value of a key that made it, with their ids and order.
void WriteRecovered(const Connection &db, const std::map<std::int64_t, KeyRow> &keys,
                    const std::map<std::int64_t, ValueRow> &values, StoreCheck &check)
{
    Transaction transaction(db, Transaction::Kind::Write);
    std::set<std::int64_t> present = {static_cast<std::int64_t>(Store::RootKey(Hive::LocalMachine)),
                                      static_cast<std::int64_t>(Store::RootKey(Hive::CurrentUser))};
    for (const auto &[id, key] : keys) {
        if (present.count(id) != 0) {
            continue;
        }
        bool placed = false;
        if (present.count(key.parent) != 0) {
            Statement(db, "INSERT OR IGNORE INTO keys (id, parent, name, folded) VALUES (?1, ?2, ?3, ?4)")
                .Bind(1, id)
                .Bind(2, key.parent)
                .Bind(3, key.name)
                .Bind(4, key.folded)
                .Step();
            placed = db.Changes() == 1;
        }
        if (placed) {
            present.insert(id);
            ++check.keysRecovered;
            check.keysByFoldedName += key.spelled ? 0 : 1;
        } else {
            ++check.unreachable;
        }
    }
    for (const auto &[row, value] : values) {
        bool placed = false;
        if (present.count(value.key) != 0) {
            Statement(
                db, "INSERT OR IGNORE INTO vals (rowid, key, name, folded, type, data) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
                .Bind(1, row)
                .Bind(2, value.key)
                .Bind(3, value.name)
                .Bind(4, value.folded)
                .Bind(5, value.type)
                .Bind(6, value.data)
                .Step();
            placed = db.Changes() == 1;
        }
        check.valuesRecovered += placed ? 1 : 0;
        check.unreachable += placed ? 0 : 1;
    }
    transaction.Commit();
}

} // namespace

StoreCheck CheckAndRecover(const std::filesystem::path &root)
{
    StoreCheck check;
    const std::filesystem::path file = root / kDatabaseFileName;
    if (!std::filesystem::exists(file)) {
        return check;
    }
    std::optional<std::string> damage = DamageOf(file);
    if (!damage) {
        return check;
    }
    check.damaged = true;
    check.damage = std::move(*damage);
    check.keptAs = SetAside(file);

    std::map<std::int64_t, KeyRow> keys;
    std::map<std::int64_t, ValueRow> values;
    if (SizeOf(check.keptAs) != 0) {
        try {
            const Connection damaged = Connection::Open(check.keptAs);
            keys = ReadKeys(damaged);
            values = ReadValues(damaged);
        } catch (const sqlite::Error &) {
            // Not even opened: nothing of it can be read.
        }
    }
    const Connection fresh = database::Open(root);
    WriteRecovered(fresh, keys, values, check);
    return check;
}

} // namespace registry
