/*
 * Wraps SQLite's C calls so that a failed open, statement or step surfaces as a thrown Error, and
 * checks a database's files on disk before they are opened by name. A caller can run
 * check_own_file first, open the database, and then ask still_same_file whether the name still
 * leads to the FileId it got. Statements go from prepare through the binders to run or step, and
 * the failures found there pass through fail. Transaction sends its BEGIN and COMMIT through exec,
 * but rolls back without throwing.
 */
#include "common/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/fd.h"

namespace vk::sql {

namespace {

std::string strerr(int err) { return std::strerror(err); }

}  // namespace

// Call it before anything else uses the connection, because sqlite3_errmsg describes the latest
// call on it. Without a handle, the generic text for `rc` is used.
void fail(sqlite3* db, int rc) { throw Error(rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)); }

Db open(const std::filesystem::path& file, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
    // Ownership is taken before `rc` is looked at: SQLite usually hands back a handle even when
    // opening fails. It must still be closed, and fail reads the message from it first.
    Db db(raw);
    if (rc != SQLITE_OK) fail(db.get(), rc);
    // From here on codes carry their detail, so a caller comparing one with a primary code such as
    // SQLITE_BUSY must mask it with 0xFF.
    sqlite3_extended_result_codes(db.get(), 1);
    return db;
}

FileId check_own_file(const std::filesystem::path& file) {
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    // The folder's own path may pass through links (a home on another disk); only what is in it is checked.
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0) throw std::runtime_error("cannot open the folder " + folder.string() + " (" + strerr(errno) + ")");
    struct stat dst {};
    if (::fstat(dir.fd, &dst) != 0) throw std::runtime_error("the folder " + folder.string() + ": " + strerr(errno));
    // Anyone who may rename files in the folder could swap the database for another between a check and a use.
    if ((dst.st_mode & S_IWOTH) && !(dst.st_mode & S_ISVTX))
        throw std::runtime_error("the folder " + folder.string() + " can be written by other users");

    FileId id;
    const std::string name = file.filename().string();
    for (const char* tail : {"", "-wal", "-shm", "-journal"}) {
        const bool main = *tail == '\0';
        const std::string shown = file.string() + tail;
        // Opening relative to `dir` keeps the lookups in the folder just checked, even if its path
        // changes meanwhile. O_NONBLOCK keeps a FIFO under this name from hanging the open, and
        // O_NOFOLLOW makes a link fail with ELOOP.
        Fd f(::openat(dir.fd, (name + tail).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (f.fd < 0 && errno == ENOENT) {
            // A missing companion is normal, since SQLite makes these files when it needs them.
            if (!main) continue;
            // Created here, never through a link, so that a new database starts private.
            f.fd = ::openat(dir.fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            // Another run may have created it first: what it made is checked like any existing file.
            if (f.fd < 0 && errno == EEXIST)
                f.fd = ::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        }
        if (f.fd < 0) {
            if (errno == ELOOP) throw std::runtime_error(shown + " is a symbolic link");
            throw std::runtime_error("cannot open " + shown + " (" + strerr(errno) + ")");
        }
        struct stat st {};
        // The descriptor is examined rather than the name, so the checks below all concern the one
        // file that was opened.
        if (::fstat(f.fd, &st) != 0) throw std::runtime_error(shown + ": " + strerr(errno));
        if (!S_ISREG(st.st_mode)) throw std::runtime_error(shown + " is not a regular file");
        if (st.st_uid != ::geteuid()) throw std::runtime_error(shown + " belongs to another user");
        if (st.st_mode & (S_IWGRP | S_IWOTH)) throw std::runtime_error(shown + " can be written by other users");
        // A second name may lie in a folder others control, or be another file of the user's.
        if (st.st_nlink > 1) throw std::runtime_error(shown + " has other names (hard links)");
        if (main) id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    }
    return id;
}

bool still_same_file(const std::filesystem::path& file, FileId id) {
    struct stat st {};
    // lstat does not follow a link in the last path component, so a link fails the regular-file
    // test even when it points to the original file. A missing file also gives false.
    return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == id.dev &&
           static_cast<std::uint64_t>(st.st_ino) == id.ino;
}

void exec(sqlite3* db, const char* sql) {
    // Execution stops at the first failing statement; earlier ones in the same text keep their
    // effect unless a transaction encloses them.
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
    // A null pointer would bind NULL, and an empty view may hold one, hence the literal.
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so `v` may go away after the call.
    sqlite3_bind_text(s, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

void bind_blob(sqlite3_stmt* s, int i, std::string_view v) {
    sqlite3_bind_blob(s, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

std::string_view column_view(sqlite3_stmt* s, int i) {
    // The pointer is fetched before the size because fetching it may convert the value, and the
    // size must be that of the converted form. A zero-length blob gives null here too, so it reads
    // the same as NULL.
    const auto* t = static_cast<const char*>(sqlite3_column_blob(s, i));
    if (!t) return {};
    return {t, static_cast<std::size_t>(sqlite3_column_bytes(s, i))};
}

void run(sqlite3* db, sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    // Resetting before the throw leaves the statement ready for new bindings even after a failure;
    // a returned row counts as success and is dropped.
    sqlite3_reset(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail(db, rc);
}

bool step(sqlite3* db, sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    // Neither a row nor the end resets the statement, so the caller must reset it before binding
    // new values.
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    sqlite3_reset(s);
    fail(db, rc);
}

std::int64_t scalar_int(sqlite3* db, const char* sql) {
    Stmt s = prepare(db, sql);
    // A query without a row is reported as an error instead of as 0; a NULL value does read as 0.
    if (!step(db, s.get())) fail(db, SQLITE_CORRUPT);
    return sqlite3_column_int64(s.get(), 0);
}

// If BEGIN throws, the object was never constructed, so the destructor does not run and no
// rollback is sent.
Transaction::Transaction(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    exec(db_, "COMMIT");
    // Reached only when COMMIT succeeded; after a failed one `open_` stays true and the destructor
    // rolls back.
    open_ = false;
}

}  // namespace vk::sql
