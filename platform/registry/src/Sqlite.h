// Small owners for SQLite connections, statements and transactions. Failures throw sqlite::Error,
// which the store turns into Status::StorageFailed at its public boundary.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace registry::sqlite {

class Error : public std::runtime_error {
public:
    Error(int code, const std::string &what) : std::runtime_error(what), code_(code) {}

    // The SQLite result code, SQLITE_ERROR for failures found outside SQLite.
    int code() const noexcept { return code_; }

private:
    int code_;
};

// One owner for a pointer that `Close` releases; move-only.
//   UniqueHandle<sqlite3_stmt, sqlite3_finalize> statement(raw);
template <typename T, auto Close>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(T *handle) noexcept : handle_(handle) {}
    UniqueHandle(UniqueHandle &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle &operator=(UniqueHandle &&other) noexcept
    {
        if (this != &other) {
            Reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    ~UniqueHandle() { Reset(); }

    T *get() const noexcept { return handle_; }

private:
    void Reset() noexcept
    {
        if (handle_ != nullptr) {
            Close(handle_);
            handle_ = nullptr;
        }
    }

    T *handle_ = nullptr;
};

// A connection. Statements made on it must be gone before it is.
//   Connection db = Connection::Open(file);
//   db.Execute("PRAGMA synchronous = FULL");
class Connection {
public:
    static Connection Open(const std::filesystem::path &file);

    sqlite3 *get() const noexcept { return db_.get(); }
    // Runs SQL that returns no rows.
    void Execute(const char *sql) const;
    std::int64_t LastInsertRowId() const noexcept { return sqlite3_last_insert_rowid(get()); }
    std::int64_t Changes() const noexcept { return sqlite3_changes64(get()); }

private:
    explicit Connection(sqlite3 *db) noexcept : db_(db) {}

    UniqueHandle<sqlite3, sqlite3_close_v2> db_;
};

// A prepared statement; parameters count from 1 and columns from 0, as in SQLite. Bound blobs
// are not copied and must outlive the last Step.
//   Statement select(db, "SELECT id FROM keys WHERE parent = ?1");
//   select.Bind(1, parent);
//   while (select.Step()) { use(select.ColumnInt64(0)); }
class Statement {
public:
    Statement(const Connection &db, std::string_view sql);

    Statement &Bind(int index, std::int64_t value);
    Statement &Bind(int index, std::span<const std::byte> blob);
    // True while there is a row to read; false once the statement is done.
    bool Step();
    std::int64_t ColumnInt64(int column) const noexcept;
    std::span<const std::byte> ColumnBlob(int column) const noexcept;
    std::string_view ColumnText(int column) const noexcept;

private:
    void Check(int rc) const;

    UniqueHandle<sqlite3_stmt, sqlite3_finalize> statement_;
};

// BEGIN … COMMIT; one that is not committed rolls back when it goes out of scope, which is also how
// a read transaction ends. A write transaction takes the write lock when it begins, so that
// waiting for another writer goes through the busy timeout instead of failing half-way.
class Transaction {
public:
    enum class Kind { Read, Write };

    Transaction(const Connection &db, Kind kind);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    void Commit();

private:
    const Connection &db_;
    bool open_ = true;
};

} // namespace registry::sqlite
