// RAII holders and small helpers for SQLite databases: handles, statements, errors and transactions.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vk::sql {

/// Closes a connection.
struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
/// Finalizes a statement.
struct StmtFinalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

/// A failed SQLite call: the library's message and its (extended) result code.
class Error : public std::runtime_error {
public:
    Error(int code, const std::string& what) : std::runtime_error(what), code(code) {}
    int code;
};

/// Throws the connection's current error for result code `rc`.
[[noreturn]] void fail(sqlite3* db, int rc);

/// Opens `file` with `flags` (SQLITE_OPEN_*); throws Error with the reason when it cannot.
Db open(const std::filesystem::path& file, int flags);

/// Where a checked database file lies (device and inode), to tell that a later open reached the same file.
struct FileId {
    std::uint64_t dev = 0, ino = 0;
};

/// Checks `file` and its -wal, -shm and -journal companions before SQLite opens them by name, creating a missing
/// database empty with mode 0600 (without following a link). Throws std::runtime_error saying why when one is a
/// symbolic link, not a regular file, has other names, belongs to another user or can be written by other users,
/// or when others may write to the folder without its sticky bit.
FileId check_own_file(const std::filesystem::path& file);

/// True when `file`'s name still leads to the file checked as `id` (a link put there meanwhile does not).
bool still_same_file(const std::filesystem::path& file, FileId id);

/// Runs one or more statements without results.
void exec(sqlite3* db, const char* sql);

/// A statement prepared to be kept for the run.
Stmt prepare(sqlite3* db, std::string_view sql);

/// Binds a text; an empty view is bound as '' and never as NULL.
void bind_text(sqlite3_stmt* s, int i, std::string_view v);

/// Binds bytes; an empty view is bound as an empty blob.
void bind_blob(sqlite3_stmt* s, int i, std::string_view v);

/// The text of column `i` as a view valid until the next step; '' for NULL.
std::string_view column_view(sqlite3_stmt* s, int i);

/// Steps a statement that returns no row, then resets it; throws on failure.
void run(sqlite3* db, sqlite3_stmt* s);

/// Steps once; true for a row, false when done; throws on failure.
bool step(sqlite3* db, sqlite3_stmt* s);

/// The single integer of a one-row query.
std::int64_t scalar_int(sqlite3* db, const char* sql);

/// A write transaction begun with BEGIN IMMEDIATE (so a concurrent writer waits for the busy time-out instead of
/// failing at its first write); rolled back unless committed.
class Transaction {
public:
    explicit Transaction(sqlite3* db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    sqlite3* db_;
    bool open_ = true;
};

}  // namespace vk::sql
