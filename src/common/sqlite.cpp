/*
 * Wraps SQLite's C calls so that checked failures become exceptions and raw handles get owners.
 * open and prepare return owning pointers, and the other helpers borrow raw pointers from them; a
 * prepared statement is bound first, then driven by run or step.
 */
#include "common/sqlite.h"

namespace vk::sql {

void fail(sqlite3* db, int rc) { throw Error(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)); }

Db open(const std::filesystem::path& file, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
    // Owned before the check, because SQLite usually returns a handle even when opening fails; the
    // throw then still closes it.
    Db db(raw);
    if (rc != SQLITE_OK) fail(db.get(), rc);
    sqlite3_extended_result_codes(db.get(), 1);
    return db;
}

void exec(sqlite3* db, const char* sql) {
    if (int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr); rc != SQLITE_OK) fail(db, rc);
}

Stmt prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* s = nullptr;
    const int rc =
        sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(s);
        fail(db, rc);
    }
    return Stmt(s);
}

void bind_text(sqlite3_stmt* s, int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so `v` may end after this call.
    sqlite3_bind_text(s, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

void bind_blob(sqlite3_stmt* s, int i, std::string_view v) {
    sqlite3_bind_blob(s, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

std::string_view column_view(sqlite3_stmt* s, int i) {
    const auto* t = static_cast<const char*>(sqlite3_column_blob(s, i));
    if (!t) return {};
    return {t, static_cast<std::size_t>(sqlite3_column_bytes(s, i))};
}

void run(sqlite3* db, sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    // Reset even after a failure, so the statement can be bound again.
    sqlite3_reset(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail(db, rc);
}

bool step(sqlite3* db, sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    sqlite3_reset(s);
    fail(db, rc);
}

std::int64_t scalar_int(sqlite3* db, const char* sql) {
    Stmt s = prepare(db, sql);
    // An empty result is an error here, not 0.
    if (!step(db, s.get())) fail(db, SQLITE_CORRUPT);
    return sqlite3_column_int64(s.get(), 0);
}

Transaction::Transaction(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    // Bypasses exec, since a throw from a destructor would end the program.
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    exec(db_, "COMMIT");
    // Reached only when COMMIT succeeded; otherwise the destructor still rolls back.
    open_ = false;
}

}  // namespace vk::sql
