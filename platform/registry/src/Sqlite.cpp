#include "Sqlite.h"

namespace registry::sqlite {
namespace {

[[noreturn]] void Fail(sqlite3 *db, const std::string &what)
{
    throw Error(sqlite3_extended_errcode(db), "registry: " + what + ": " + sqlite3_errmsg(db));
}

} // namespace

Connection Connection::Open(const std::filesystem::path &file)
{
    sqlite3 *raw = nullptr;
    // The store serialises its own calls, so SQLite's per-connection mutex would only add cost.
    const int rc =
        sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    Connection db(raw); // owns the handle even when opening failed
    if (rc != SQLITE_OK) {
        if (raw == nullptr) {
            throw Error(SQLITE_NOMEM, "registry: cannot open " + file.string() + ": out of memory");
        }
        Fail(raw, "cannot open " + file.string());
    }
    return db;
}

void Connection::Execute(const char *sql) const
{
    if (sqlite3_exec(get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        Fail(get(), sql);
    }
}

Statement::Statement(const Connection &db, std::string_view sql)
{
    sqlite3_stmt *raw = nullptr;
    const int rc = sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    statement_ = UniqueHandle<sqlite3_stmt, sqlite3_finalize>(raw);
    if (rc != SQLITE_OK) {
        Fail(db.get(), std::string(sql));
    }
}

Statement &Statement::Bind(int index, std::int64_t value)
{
    Check(sqlite3_bind_int64(statement_.get(), index, value));
    return *this;
}

Statement &Statement::Bind(int index, std::span<const std::byte> blob)
{
    // A null pointer would bind NULL, and an empty span may carry one: an empty blob is bound explicitly.
    Check(blob.empty() ? sqlite3_bind_zeroblob(statement_.get(), index, 0)
                       : sqlite3_bind_blob64(statement_.get(), index, blob.data(), blob.size(), SQLITE_STATIC));
    return *this;
}

bool Statement::Step()
{
    const int rc = sqlite3_step(statement_.get());
    if (rc == SQLITE_ROW) {
        return true;
    }
    Check(rc);
    return false;
}

std::int64_t Statement::ColumnInt64(int column) const noexcept
{
    return sqlite3_column_int64(statement_.get(), column);
}

std::span<const std::byte> Statement::ColumnBlob(int column) const noexcept
{
    const void *data = sqlite3_column_blob(statement_.get(), column);
    const int size = sqlite3_column_bytes(statement_.get(), column);
    if (data == nullptr) {
        return {};
    }
    return {static_cast<const std::byte *>(data), static_cast<std::size_t>(size)};
}

std::string_view Statement::ColumnText(int column) const noexcept
{
    const unsigned char *text = sqlite3_column_text(statement_.get(), column);
    const int size = sqlite3_column_bytes(statement_.get(), column);
    if (text == nullptr) {
        return {};
    }
    return {reinterpret_cast<const char *>(text), static_cast<std::size_t>(size)};
}

void Statement::Check(int rc) const
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        Fail(sqlite3_db_handle(statement_.get()), sqlite3_sql(statement_.get()));
    }
}

Transaction::Transaction(const Connection &db, Kind kind) : db_(db)
{
    db_.Execute(kind == Kind::Write ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction()
{
    // SQLite ends a transaction on its own after some errors; roll back only one still open.
    if (open_ && sqlite3_get_autocommit(db_.get()) == 0) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Transaction::Commit()
{
    db_.Execute("COMMIT");
    open_ = false;
}

} // namespace registry::sqlite
