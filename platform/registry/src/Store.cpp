#include <registry/Store.h>

#include "Database.h"
#include "Sqlite.h"

#include <registry/Names.h>
#include <registry/Path.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace registry {

namespace detail {

struct StoreState {
    explicit StoreState(sqlite::Connection connection) : db(std::move(connection)) {}

    std::mutex mutex; // one call at a time on the connection
    sqlite::Connection db;
    std::atomic<ChangeObserver *> observer{nullptr};
};

} // namespace detail

namespace {

using sqlite::Connection;
using sqlite::Statement;
using sqlite::Transaction;

// Names are kept as big-endian UTF-16, so that SQLite's byte-wise order of blobs is the order of
// code units.
std::vector<std::byte> EncodeName(std::u16string_view name)
{
    std::vector<std::byte> bytes;
    bytes.reserve(name.size() * 2);
    for (const char16_t unit : name) {
        bytes.push_back(static_cast<std::byte>(unit >> 8));
        bytes.push_back(static_cast<std::byte>(unit & 0xFF));
    }
    return bytes;
}

std::u16string DecodeName(std::span<const std::byte> bytes)
{
    std::u16string name;
    name.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        name.push_back(
            static_cast<char16_t>(std::to_integer<unsigned>(bytes[i]) << 8 | std::to_integer<unsigned>(bytes[i + 1])));
    }
    return name;
}

std::int64_t Row(KeyId key)
{
    return static_cast<std::int64_t>(key);
}

bool IsHiveRoot(KeyId key)
{
    return key == Store::RootKey(Hive::LocalMachine) || key == Store::RootKey(Hive::CurrentUser);
}

bool KeyRowExists(const Connection &db, KeyId key)
{
    Statement select(db, "SELECT 1 FROM keys WHERE id = ?1");
    select.Bind(1, Row(key));
    return select.Step();
}

bool HasSubkeys(const Connection &db, KeyId key)
{
    Statement select(db, "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1");
    select.Bind(1, Row(key));
    return select.Step();
}

std::optional<KeyId> FindSubkey(const Connection &db, KeyId parent, std::u16string_view name)
{
    const std::vector<std::byte> folded = EncodeName(FoldName(name));
    Statement select(db, "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2");
    select.Bind(1, Row(parent)).Bind(2, folded);
    if (!select.Step()) {
        return std::nullopt;
    }
    return KeyId{select.ColumnInt64(0)};
}

KeyId InsertSubkey(const Connection &db, KeyId parent, std::u16string_view name)
{
    const std::vector<std::byte> spelled = EncodeName(name);
    const std::vector<std::byte> folded = EncodeName(FoldName(name));
    Statement insert(db, "INSERT INTO keys (parent, name, folded) VALUES (?1, ?2, ?3)");
    insert.Bind(1, Row(parent)).Bind(2, spelled).Bind(3, folded).Step();
    return KeyId{db.LastInsertRowId()};
}

// The key that `names` lead to from `base`, inside the caller's transaction.
Result<KeyId> Resolve(const Connection &db, KeyId base, const std::vector<std::u16string_view> &names)
{
    if (!KeyRowExists(db, base)) {
        return Status::KeyDeleted;
    }
    KeyId key = base;
    for (const std::u16string_view name : names) {
        const std::optional<KeyId> subkey = FindSubkey(db, key, name);
        if (!subkey) {
            return Status::NotFound;
        }
        key = *subkey;
    }
    return key;
}

std::optional<KeyId> ParentOf(const Connection &db, KeyId key)
{
    Statement select(db, "SELECT parent FROM keys WHERE id = ?1 AND parent IS NOT NULL");
    select.Bind(1, Row(key));
    if (!select.Step()) {
        return std::nullopt;
    }
    return KeyId{select.ColumnInt64(0)};
}

std::vector<KeyId> AncestorsOf(const Connection &db, KeyId key)
{
    std::vector<KeyId> ancestors;
    for (std::optional<KeyId> parent = ParentOf(db, key); parent; parent = ParentOf(db, *parent)) {
        ancestors.push_back(*parent);
    }
    return ancestors;
}

// The key and every key below it.
std::vector<KeyId> TreeOf(const Connection &db, KeyId key)
{
    Statement select(db, R"sql(
    WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id)
    SELECT id FROM tree)sql");
    select.Bind(1, Row(key));
    std::vector<KeyId> keys;
    while (select.Step()) {
        keys.push_back(KeyId{select.ColumnInt64(0)});
    }
    return keys;
}

// What a write is about to change, inside its transaction; worked out only for an observer.
class PendingChange {
public:
    explicit PendingChange(const detail::StoreState &state) : observer_(state.observer.load()) {}

    void Note(const Connection &db, ChangeKind kind, KeyId key, std::vector<KeyId> deleted = {})
    {
        if (observer_ != nullptr) {
            change_ = Change{kind, key, AncestorsOf(db, key), std::move(deleted)};
        }
    }
    bool Wanted() const { return observer_ != nullptr; }
    // Tells the observer, once the write has committed and the store's lock is free.
    void Publish(Status status) const
    {
        if (status == Status::Ok && change_) {
            observer_->Changed(*change_);
        }
    }

private:
    ChangeObserver *observer_;
    std::optional<Change> change_;
};

// Runs one call under the store's lock; a storage failure anywhere in it fails the call as a whole.
template <typename Body>
auto Locked(detail::StoreState &state, Body &&body) -> decltype(body(state.db))
{
    const std::lock_guard lock(state.mutex);
    try {
        return body(state.db);
    } catch (const sqlite::Error &) {
        return Status::StorageFailed;
    }
}

} // namespace

Store::Store(const std::filesystem::path &root) : state_(std::make_unique<detail::StoreState>(database::Open(root)))
{
}

Store::~Store() = default;

Result<CreatedKey> Store::CreateKey(KeyId base, std::u16string_view path)
{
    const auto names = SplitKeyPath(path);
    if (!names) {
        return Status::InvalidName;
    }
    PendingChange change(*state_);
    Result<CreatedKey> result = Locked(*state_, [&](const Connection &db) -> Result<CreatedKey> {
        Transaction transaction(db, Transaction::Kind::Write);
        if (!KeyRowExists(db, base)) {
            return Status::KeyDeleted;
        }
        CreatedKey created{base, Disposition::OpenedExisting};
        for (const std::u16string_view name : *names) {
            if (const std::optional<KeyId> subkey = FindSubkey(db, created.key, name)) {
                created.key = *subkey;
            } else {
                // The first key made gives its parent a new subkey; the ones below it are new themselves.
                if (created.disposition == Disposition::OpenedExisting) {
                    change.Note(db, ChangeKind::Subkeys, created.key);
                }
                created.key = InsertSubkey(db, created.key, name);
                created.disposition = Disposition::CreatedNew;
            }
        }
        transaction.Commit();
        return created;
    });
    change.Publish(result.status());
    return result;
}

Result<KeyId> Store::OpenKey(KeyId base, std::u16string_view path)
{
    const auto names = SplitKeyPath(path);
    if (!names) {
        return Status::InvalidName;
    }
    return Locked(*state_, [&](const Connection &db) -> Result<KeyId> {
        const Transaction transaction(db, Transaction::Kind::Read);
        return Resolve(db, base, *names);
    });
}

bool Store::KeyExists(KeyId base, std::u16string_view path)
{
    return OpenKey(base, path).ok();
}

namespace {

// Deletes the key at `path` in one write transaction: `remove` deletes its rows once the key is
// known to exist and not to be a hive's root, or says why it may not.
template <typename Remove>
Status DeleteAt(detail::StoreState &state, KeyId base, std::u16string_view path, Remove &&remove)
{
    const auto names = SplitKeyPath(path);
    if (!names) {
        return Status::InvalidName;
    }
    PendingChange change(state);
    const Status status = Locked(state, [&](const Connection &db) -> Status {
        Transaction transaction(db, Transaction::Kind::Write);
        const Result<KeyId> key = Resolve(db, base, *names);
        if (!key.ok()) {
            return key.status();
        }
        if (IsHiveRoot(*key)) {
            return Status::AccessDenied;
        }
        if (change.Wanted()) {
            // Only a hive's root has no parent, and it is never deleted.
            change.Note(db, ChangeKind::Subkeys, ParentOf(db, *key).value_or(*key), TreeOf(db, *key));
        }
        const Status removed = remove(db, *key);
        if (removed == Status::Ok) {
            transaction.Commit();
        }
        return removed;
    });
    change.Publish(status);
    return status;
}

} // namespace

Status Store::DeleteKey(KeyId base, std::u16string_view path)
{
    return DeleteAt(*state_, base, path, [](const Connection &db, KeyId key) {
        if (HasSubkeys(db, key)) {
            return Status::HasSubkeys;
        }
        Statement(db, "DELETE FROM vals WHERE key = ?1").Bind(1, Row(key)).Step();
        Statement(db, "DELETE FROM keys WHERE id = ?1").Bind(1, Row(key)).Step();
        return Status::Ok;
    });
}

Status Store::DeleteTree(KeyId base, std::u16string_view path)
{
    return DeleteAt(*state_, base, path, [](const Connection &db, KeyId key) {
        // Values first: once the keys are gone their ids no longer lead to the values.
        Statement(db, R"sql(
      WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id)
      DELETE FROM vals WHERE key IN tree)sql")
            .Bind(1, Row(key))
            .Step();
        Statement(db, R"sql(
      WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id)
      DELETE FROM keys WHERE id IN tree)sql")
            .Bind(1, Row(key))
            .Step();
        return Status::Ok;
    });
}

Status Store::SetValue(KeyId key, std::u16string_view name, ValueType type, std::span<const std::byte> data)
{
    if (!IsValidValueName(name)) {
        return Status::InvalidName;
    }
    const std::vector<std::byte> spelled = EncodeName(name);
    const std::vector<std::byte> folded = EncodeName(FoldName(name));
    PendingChange change(*state_);
    const Status status = Locked(*state_, [&](const Connection &db) -> Status {
        Transaction transaction(db, Transaction::Kind::Write);
        if (!KeyRowExists(db, key)) {
            return Status::KeyDeleted;
        }
        change.Note(db, ChangeKind::Values, key);
        Statement(db, R"sql(
      INSERT INTO vals (key, name, folded, type, data) VALUES (?1, ?2, ?3, ?4, ?5)
      ON CONFLICT (key, folded) DO UPDATE SET type = excluded.type, data = excluded.data)sql")
            .Bind(1, Row(key))
            .Bind(2, spelled)
            .Bind(3, folded)
            .Bind(4, static_cast<std::int64_t>(type))
            .Bind(5, data)
            .Step();
        transaction.Commit();
        return Status::Ok;
    });
    change.Publish(status);
    return status;
}

Result<Value> Store::QueryValue(KeyId key, std::u16string_view name)
{
    if (!IsValidValueName(name)) {
        return Status::InvalidName;
    }
    const std::vector<std::byte> folded = EncodeName(FoldName(name));
    return Locked(*state_, [&](const Connection &db) -> Result<Value> {
        const Transaction transaction(db, Transaction::Kind::Read);
        if (!KeyRowExists(db, key)) {
            return Status::KeyDeleted;
        }
        Statement select(db,
                         "SELECT type, data FROM vals WHERE key = ?1 AND folded = ?2 AND " + database::kIntactValue);
        select.Bind(1, Row(key)).Bind(2, folded);
        if (!select.Step()) {
            return Status::NotFound;
        }
        const std::span<const std::byte> data = select.ColumnBlob(1);
        return Value{static_cast<ValueType>(select.ColumnInt64(0)), {data.begin(), data.end()}};
    });
}

Status Store::DeleteValue(KeyId key, std::u16string_view name)
{
    if (!IsValidValueName(name)) {
        return Status::InvalidName;
    }
    const std::vector<std::byte> folded = EncodeName(FoldName(name));
    PendingChange change(*state_);
    const Status status = Locked(*state_, [&](const Connection &db) -> Status {
        Transaction transaction(db, Transaction::Kind::Write);
        if (!KeyRowExists(db, key)) {
            return Status::KeyDeleted;
        }
        Statement(db, "DELETE FROM vals WHERE key = ?1 AND folded = ?2").Bind(1, Row(key)).Bind(2, folded).Step();
        if (db.Changes() == 0) {
            return Status::NotFound;
        }
        change.Note(db, ChangeKind::Values, key);
        transaction.Commit();
        return Status::Ok;
    });
    change.Publish(status);
    return status;
}

Result<std::vector<std::u16string>> Store::EnumerateSubkeys(KeyId key)
{
    return Locked(*state_, [&](const Connection &db) -> Result<std::vector<std::u16string>> {
        const Transaction transaction(db, Transaction::Kind::Read);
        if (!KeyRowExists(db, key)) {
            return Status::KeyDeleted;
        }
        Statement select(db, "SELECT name FROM keys WHERE parent = ?1 ORDER BY folded");
        select.Bind(1, Row(key));
        std::vector<std::u16string> names;
        while (select.Step()) {
            names.push_back(DecodeName(select.ColumnBlob(0)));
        }
        return names;
    });
}

Result<std::vector<NamedValue>> Store::EnumerateValues(KeyId key)
{
    return Locked(*state_, [&](const Connection &db) -> Result<std::vector<NamedValue>> {
        const Transaction transaction(db, Transaction::Kind::Read);
        if (!KeyRowExists(db, key)) {
            return Status::KeyDeleted;
        }
        Statement select(db, "SELECT name, type, data FROM vals WHERE key = ?1 AND " + database::kIntactValue +
                                 " ORDER BY rowid");
        select.Bind(1, Row(key));
        std::vector<NamedValue> values;
        while (select.Step()) {
            const std::span<const std::byte> data = select.ColumnBlob(2);
            values.push_back({DecodeName(select.ColumnBlob(0)),
                              static_cast<ValueType>(select.ColumnInt64(1)),
                              {data.begin(), data.end()}});
        }
        return values;
    });
}

void Store::SetObserver(ChangeObserver *observer) noexcept
{
    state_->observer.store(observer);
}

} // namespace registry
