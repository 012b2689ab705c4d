// The machine's registry store: the machine hive (HKEY_LOCAL_MACHINE) and the user's hive
// (HKEY_CURRENT_USER) in one database under the machine root, shared by every process that opens a
// Store on that root. Every call is one transaction: it sees one moment of the store, and a write
// is either wholly there or not at all, whatever happens to the process making it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace registry {

enum class Hive : std::uint8_t { LocalMachine, CurrentUser };

// Value types by their registry numbers. Any other number a caller gives is kept and returned as is.
enum class ValueType : std::uint32_t {
    None = 0,
    Sz = 1,
    ExpandSz = 2,
    Binary = 3,
    Dword = 4,
    DwordBigEndian = 5,
    Link = 6,
    MultiSz = 7,
    Qword = 11,
};

enum class Status {
    Ok,
    NotFound,      // the key a path leads to, or the value, does not exist
    KeyDeleted,    // the key the call was given is gone (deleted by this or another process)
    InvalidName,   // a path or name that cannot be a registry name
    HasSubkeys,    // DeleteKey of a key that still has subkeys
    AccessDenied,  // a hive's root cannot be deleted
    StorageFailed, // the database could not complete the transaction (I/O error, lock wait exceeded)
};

// Names a key for as long as it exists. Ids are never reused, so an id held after its key was
// deleted reports KeyDeleted even when a key of the same path has been created since.
enum class KeyId : std::int64_t {};

enum class Disposition { CreatedNew, OpenedExisting };

struct CreatedKey {
    KeyId key;
    Disposition disposition;
};

struct Value {
    ValueType type;
    std::vector<std::byte> data;
};

struct NamedValue {
    std::u16string name; // as its creator spelled it
    ValueType type;
    std::vector<std::byte> data;
};

// A status, and on success a value.
template <typename T>
class Result {
public:
    // Implicit both ways, so that a function returns `Status::NotFound` or its value alike.
    Result(Status status) : status_(status) {}
    Result(T value) : value_(std::move(value)) {}

    Status status() const noexcept { return status_; }
    bool ok() const noexcept { return status_ == Status::Ok; }
    const T &operator*() const &noexcept { return value_; }
    T &&operator*() &&noexcept { return std::move(value_); }
    const T *operator->() const noexcept { return &value_; }

private:
    Status status_ = Status::Ok;
    T value_{};
};

// What one committed write changed, as the store's observer is told it.
enum class ChangeKind : std::uint8_t {
    Subkeys, // a subkey of `key` was created or deleted
    Values,  // a value of `key` was set or deleted
};

struct Change {
    ChangeKind kind;
    KeyId key;
    std::vector<KeyId> ancestors; // the keys above `key`: its parent first, its hive's root last
    std::vector<KeyId> deleted;   // the keys the write removed, when it deleted a key or a tree
};

// Told of each write that a Store commits, after the commit and outside the store's lock, so it may
// call the store. Only that Store's writes: a Store elsewhere on the same root has its own.
class ChangeObserver {
public:
    virtual void Changed(const Change &change) = 0;

protected:
    ~ChangeObserver() = default;
};

// The file under the machine root that holds both hives, for backups and diagnostics.
inline constexpr char kDatabaseFileName[] = "registry.sqlite3";

namespace detail {
struct StoreState;
}

// Thread-safe; any number of processes may hold a Store on the same root. A Store does not cross
// fork(): a child process opens its own. Paths are relative to the key given with them (see
// path.h); the empty path is that key itself.
class Store {
public:
    // Opens the store under `root`, creating the folder (mode 0700) and the database when missing.
    // Throws std::runtime_error (std::filesystem::filesystem_error for the folder) when it cannot.
    explicit Store(const std::filesystem::path &root);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    static constexpr KeyId RootKey(Hive hive) noexcept { return hive == Hive::LocalMachine ? KeyId{1} : KeyId{2}; }

    // Opens the key, creating it and any missing parents; says which of the two happened.
    Result<CreatedKey> CreateKey(KeyId base, std::u16string_view path);
    Result<KeyId> OpenKey(KeyId base, std::u16string_view path);
    // False also when the answer could not be read; OpenKey tells the reason.
    bool KeyExists(KeyId base, std::u16string_view path = {});
    // Deletes a key that has no subkeys, with its values.
    Status DeleteKey(KeyId base, std::u16string_view path);
    // Deletes a key with all its subkeys and their values.
    Status DeleteTree(KeyId base, std::u16string_view path);

    // Stores `data` exactly as given. Overwriting keeps the spelling of the name first used.
    Status SetValue(KeyId key, std::u16string_view name, ValueType type, std::span<const std::byte> data);
    Result<Value> QueryValue(KeyId key, std::u16string_view name);
    Status DeleteValue(KeyId key, std::u16string_view name);

    // Subkey names in the order of their folded forms.
    Result<std::vector<std::u16string>> EnumerateSubkeys(KeyId key);
    // Values in the order they were first created.
    Result<std::vector<NamedValue>> EnumerateValues(KeyId key);

    // The observer of this store's writes from now on, or none. It must outlive the writes that
    // may reach it: clear it before it goes.
    void SetObserver(ChangeObserver *observer) noexcept;

private:
    std::unique_ptr<detail::StoreState> state_;
};

} // namespace registry
