#include "enrich/cache.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/fd.h"
#include "common/format.h"
#include "common/sqlite.h"

namespace vk {

namespace fs = std::filesystem;

namespace {

// Bumped whenever the tables change; a file of another version is rebuilt.
constexpr int SCHEMA_VERSION = 2;
constexpr std::int64_t DAY = 86400;
constexpr int BUSY_WAIT_MS = 5000;

using sql::bind_text;
using sql::exec;
using sql::prepare;
using sql::Stmt;

// The single text of a one-row query.
std::string scalar_text(sqlite3* db, const char* query) {
    Stmt s = prepare(db, query);
    if (!sql::step(db, s.get())) sql::fail(db, SQLITE_CORRUPT);
    return std::string(sql::column_view(s.get(), 0));
}

std::string column(sqlite3_stmt* s, int i) { return std::string(sql::column_view(s, i)); }

// Corruption and foreign files are mended by starting afresh; other failures (no permission, a full disk, a
// cache locked for too long) are not the file's fault, so the file is left as it is.
bool file_is_unusable(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_FORMAT;
}

}  // namespace

struct LookupCache::Db {
    sql::Db db;
    Stmt get_geo, put_geo, get_rdns, put_rdns, get_dns, put_dns;
    bool in_transaction = false;
};

namespace {

std::unique_ptr<LookupCache::Db> open_db(const fs::path& file, int days, std::int64_t now) {
    auto d = std::make_unique<LookupCache::Db>();
    d->db = sql::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
    sqlite3* db = d->db.get();
    // The window and a scheduled command line may use the cache at the same time.
    sqlite3_busy_timeout(db, BUSY_WAIT_MS);
    if (scalar_text(db, "PRAGMA quick_check") != "ok")
        throw sql::Error(SQLITE_CORRUPT, "database disk image is malformed");
    scalar_text(db, "PRAGMA journal_mode=WAL");
    exec(db, "PRAGMA synchronous=NORMAL");

    sql::Transaction tx(db);
    if (sql::scalar_int(db, "PRAGMA user_version") != SCHEMA_VERSION) {
        exec(db, "DROP TABLE IF EXISTS geo; DROP TABLE IF EXISTS rdns; DROP TABLE IF EXISTS dns;");
        exec(db,
             "CREATE TABLE geo(source TEXT NOT NULL, ip TEXT NOT NULL, fetched INTEGER NOT NULL,"
             " negative INTEGER NOT NULL, country TEXT NOT NULL, country_code TEXT NOT NULL, region TEXT NOT NULL,"
             " city TEXT NOT NULL, isp TEXT NOT NULL, org TEXT NOT NULL, asys TEXT NOT NULL,"
             " PRIMARY KEY(source, ip)) WITHOUT ROWID;"
             "CREATE TABLE rdns(resolver TEXT NOT NULL, ip TEXT NOT NULL, fetched INTEGER NOT NULL,"
             " negative INTEGER NOT NULL, host TEXT NOT NULL, confirmed INTEGER NOT NULL,"
             " PRIMARY KEY(resolver, ip)) WITHOUT ROWID;");
        exec(db, ("PRAGMA user_version=" + std::to_string(SCHEMA_VERSION)).c_str());
    }
    // DNS answers live by their TTL; the table came after the others, so a cache of the same version may lack it.
    // A row that expires later than any TTL allows was planted or written by a wrong clock.
    exec(db,
         "CREATE TABLE IF NOT EXISTS dns(resolver TEXT NOT NULL, type TEXT NOT NULL, name TEXT NOT NULL,"
         " expires INTEGER NOT NULL, nxdomain INTEGER NOT NULL, records TEXT NOT NULL,"
         " PRIMARY KEY(resolver, type, name)) WITHOUT ROWID;");
    Stmt purge_dns = prepare(db, "DELETE FROM dns WHERE expires <= ?1 OR expires > ?2");
    sqlite3_bind_int64(purge_dns.get(), 1, now);
    sqlite3_bind_int64(purge_dns.get(), 2, now + MAX_DNS_TTL);
    sql::run(db, purge_dns.get());
    // Rows no run would reuse only take room; a row dated in the future was planted or written by a wrong clock.
    Stmt purge_geo = prepare(db, "DELETE FROM geo WHERE fetched <= ?1 OR fetched > ?2");
    Stmt purge_rdns = prepare(db, "DELETE FROM rdns WHERE fetched <= ?1 OR fetched > ?2");
    for (sqlite3_stmt* s : {purge_geo.get(), purge_rdns.get()}) {
        sqlite3_bind_int64(s, 1, now - std::max(days, DEFAULT_CACHE_DAYS) * DAY);
        sqlite3_bind_int64(s, 2, now);
        sql::run(db, s);
    }
    tx.commit();

    d->get_geo = prepare(db,
                         "SELECT country, country_code, region, city, isp, org, asys FROM geo"
                         " WHERE source = ?1 AND ip = ?2 AND fetched > ?3 AND (negative = 0 OR fetched > ?4)"
                         " AND fetched <= ?5");
    d->put_geo = prepare(db, "INSERT OR REPLACE INTO geo VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    d->get_rdns = prepare(db,
                          "SELECT host, confirmed, negative FROM rdns WHERE resolver = ?1 AND ip = ?2"
                          " AND fetched > ?3 AND (negative = 0 OR fetched > ?4) AND fetched <= ?5");
    d->put_rdns = prepare(db, "INSERT OR REPLACE INTO rdns VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    // A row that expires later than any TTL allows was not written by this program: it is stale.
    d->get_dns = prepare(db,
                         "SELECT nxdomain, records FROM dns WHERE resolver = ?1 AND type = ?2 AND name = ?3"
                         " AND expires > ?4 AND expires <= ?5");
    d->put_dns = prepare(db, "INSERT OR REPLACE INTO dns VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    return d;
}

/// Why an opened folder or file may not hold the cache; empty when it may. Read access of others is taken away.
std::string refusal(int fd, const struct stat& st, const std::string& shown, mode_t mode) {
    if (st.st_uid != ::geteuid()) return shown + " belongs to another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return shown + " can be written by other users";
    // Ours and written by no one else: an older version made it readable by all, which it need not be.
    if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0)
        return shown + ": cannot make it private (" + std::strerror(errno) + ")";
    return {};
}

/// Creates `folder` (and missing parents) for the user alone; every part that already exists stays as it is.
void make_private_folders(const fs::path& folder) {
    fs::path p;
    for (const fs::path& part : folder) {
        p /= part;
        if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + p.string() + " (" + std::strerror(errno) + ")");
    }
}

/// Makes sure the cache's folder and file belong to the user alone before SQLite opens them by name: neither a
/// symbolic link, nor owned by another user, nor writable by group or others; the file is created 0600. Another
/// user who could write there could plant answers (a sender's name, a country) or make us write through a link.
void make_private(const fs::path& file) {
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    make_private_folders(folder);
    const std::string folder_shown = "the folder " + folder.string();
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) {
        // With O_DIRECTORY a link fails as "not a directory".
        const int err = errno;
        struct stat lst {};
        if (err == ELOOP || (::lstat(folder.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)))
            throw std::runtime_error(folder_shown + " is a symbolic link");
        errno = err;
        throw std::runtime_error("cannot open " + folder_shown + " (" + std::strerror(errno) + ")");
    }
    struct stat dst {};
    if (::fstat(dir.fd, &dst) != 0) throw std::runtime_error(folder_shown + ": " + std::strerror(errno));
    if (std::string why = refusal(dir.fd, dst, folder_shown, 0700); !why.empty()) throw std::runtime_error(why);

    const std::string name = file.filename().string();
    for (const char* tail : {"", "-wal", "-shm"}) {
        const std::string entry = name + tail;
        const std::string shown = entry == name ? "the file " + file.string() : "the file " + file.string() + tail;
        // Only the database itself is created here, so that it starts private; SQLite makes its companions
        // with the database's own mode.
        const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (*tail ? 0 : O_CREAT);
        Fd f(::openat(dir.fd, entry.c_str(), flags, 0600));
        if (f.fd < 0) {
            if (errno == ENOENT && *tail) continue;
            if (errno == ELOOP) throw std::runtime_error(shown + " is a symbolic link");
            throw std::runtime_error("cannot open " + shown + " (" + std::strerror(errno) + ")");
        }
        struct stat st {};
        if (::fstat(f.fd, &st) != 0) throw std::runtime_error(shown + ": " + std::strerror(errno));
        if (!S_ISREG(st.st_mode)) throw std::runtime_error(shown + " is not a regular file");
        if (std::string why = refusal(f.fd, st, shown, 0600); !why.empty()) throw std::runtime_error(why);
    }
    // SQLite opens the file by its name: that name must still lead through the folder just checked.
    struct stat again {};
    if (::stat(folder.c_str(), &again) != 0 || again.st_dev != dst.st_dev || again.st_ino != dst.st_ino)
        throw std::runtime_error(folder_shown + " changed while it was being opened");
}

std::int64_t system_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

fs::path default_cache_dir() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        return fs::path(xdg) / "velmorakist";
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".cache" / "velmorakist";
    return {};
}

std::unique_ptr<LookupCache> LookupCache::open(const fs::path& file, int days, std::ostream& out, NowFn now) {
    if (!now) now = system_now;
    const std::string shown = console_safe(file.string());
    try {
        std::error_code ec;
        make_private(file);
        std::unique_ptr<Db> db;
        try {
            db = open_db(file, days, now());
        } catch (const sql::Error& e) {
            if (!file_is_unusable(e.code)) throw;
            db.reset();
            // Set aside, not deleted: the user may want to look at it; the next copy replaces the last one.
            const fs::path aside = file.string() + ".broken";
            fs::rename(file, aside, ec);
            for (const char* tail : {"-wal", "-shm"}) fs::remove(file.string() + tail, ec);
            out << "    \u26a0  Lookup cache " << shown << " was unreadable (" << console_safe(e.what())
                << "); set aside as " << console_safe(aside.string()) << " and rebuilt" << std::endl;
            make_private(file);
            db = open_db(file, days, now());
        }
        return std::unique_ptr<LookupCache>(new LookupCache(std::move(db), file, days, out, std::move(now)));
    } catch (const std::exception& e) {
        out << "    \u26a0  Lookup cache " << shown << " not used: " << console_safe(e.what()) << std::endl;
        return nullptr;
    }
}

LookupCache::LookupCache(std::unique_ptr<Db> db, fs::path file, int days, std::ostream& out, NowFn now)
    : db_(std::move(db)), file_(std::move(file)), days_(days), out_(out), now_(std::move(now)) {}

LookupCache::~LookupCache() {
    if (db_ && db_->in_transaction) sqlite3_exec(db_->db.get(), "COMMIT", nullptr, nullptr, nullptr);
}

void LookupCache::fail(const char* what) {
    out_ << "    \u26a0  Lookup cache turned off for this run: " << console_safe(what) << std::endl;
    if (db_ && db_->in_transaction) sqlite3_exec(db_->db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    db_.reset();
}

std::int64_t LookupCache::fresh_after(std::int64_t now, bool negative) const {
    const std::int64_t days = negative ? std::min(days_, 1) : days_;
    return now - days * DAY;
}

// Steps a look-up of (source, ip) among the rows still fresh; the statement stands on the row found, else nullptr
// (none, or the cache failed and is off).
sqlite3_stmt* LookupCache::fresh_row(sqlite3_stmt* s, std::string_view source, std::string_view ip) {
    sqlite3_reset(s);
    bind_text(s, 1, source);
    bind_text(s, 2, ip);
    const std::int64_t now = now_();
    sqlite3_bind_int64(s, 3, fresh_after(now, false));
    sqlite3_bind_int64(s, 4, fresh_after(now, true));
    sqlite3_bind_int64(s, 5, now);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return s;
    if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db_->db.get()));
    return nullptr;
}

std::optional<GeoInfo> LookupCache::geo(std::string_view source, std::string_view ip) {
    if (!live()) return std::nullopt;
    sqlite3_stmt* s = fresh_row(db_->get_geo.get(), source, ip);
    if (!s) return std::nullopt;
    GeoInfo g{column(s, 0), column(s, 1), column(s, 2), column(s, 3), column(s, 4), column(s, 5), column(s, 6)};
    sqlite3_reset(s);
    return g;
}

void LookupCache::put_geo(std::string_view source, std::string_view ip, const GeoInfo& info, bool placed) {
    if (!live()) return;
    sqlite3_stmt* s = db_->put_geo.get();
    sqlite3_reset(s);
    bind_text(s, 1, source);
    bind_text(s, 2, ip);
    sqlite3_bind_int64(s, 3, now_());
    sqlite3_bind_int(s, 4, placed ? 0 : 1);
    int i = 5;
    for (const std::string* f : {&info.country, &info.countryCode, &info.region, &info.city, &info.isp, &info.org,
                                 &info.as})
        bind_text(s, i++, *f);
    if (sqlite3_step(s) != SQLITE_DONE) fail(sqlite3_errmsg(db_->db.get()));
}

std::optional<CachedRdns> LookupCache::rdns(std::string_view resolver, std::string_view ip) {
    if (!live()) return std::nullopt;
    sqlite3_stmt* s = fresh_row(db_->get_rdns.get(), resolver, ip);
    if (!s) return std::nullopt;
    CachedRdns r{column(s, 0), sqlite3_column_int(s, 1) != 0, sqlite3_column_int(s, 2) != 0};
    sqlite3_reset(s);
    return r;
}

void LookupCache::put_rdns(std::string_view resolver, std::string_view ip, const CachedRdns& answer) {
    if (!live()) return;
    sqlite3_stmt* s = db_->put_rdns.get();
    sqlite3_reset(s);
    bind_text(s, 1, resolver);
    bind_text(s, 2, ip);
    sqlite3_bind_int64(s, 3, now_());
    sqlite3_bind_int(s, 4, answer.negative ? 1 : 0);
    bind_text(s, 5, answer.host);
    sqlite3_bind_int(s, 6, answer.confirmed ? 1 : 0);
    if (sqlite3_step(s) != SQLITE_DONE) fail(sqlite3_errmsg(db_->db.get()));
}

std::optional<CachedDns> LookupCache::dns(std::string_view resolver, std::string_view type, std::string_view name) {
    if (!live() || days_ == 0) return std::nullopt;
    sqlite3_stmt* s = db_->get_dns.get();
    sqlite3_reset(s);
    bind_text(s, 1, resolver);
    bind_text(s, 2, type);
    bind_text(s, 3, name);
    sqlite3_bind_int64(s, 4, now_());
    sqlite3_bind_int64(s, 5, now_() + MAX_DNS_TTL);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) {
        fail(sqlite3_errmsg(db_->db.get()));
        return std::nullopt;
    }
    CachedDns answer;
    answer.nxdomain = sqlite3_column_int(s, 0) != 0;
    const auto records = nlohmann::json::parse(column(s, 1), nullptr, false);
    sqlite3_reset(s);
    if (!records.is_array()) return std::nullopt;
    for (const auto& r : records) {
        if (!r.is_string()) return std::nullopt;
        answer.records.push_back(r.get<std::string>());
    }
    return answer;
}

void LookupCache::put_dns(std::string_view resolver, std::string_view type, std::string_view name,
                          const CachedDns& answer, std::int64_t ttl) {
    if (!live() || ttl <= 0 || dns_full_) return;
    std::size_t bytes = name.size();
    for (const auto& r : answer.records) bytes += r.size();
    if (dns_entries_ + 1 > DNS_CACHE_ENTRIES_PER_RUN || dns_bytes_ + bytes > DNS_CACHE_BYTES_PER_RUN) {
        dns_full_ = true;
        out_ << "  \u26a0  Lookup cache: at most " << group_thousands(static_cast<std::int64_t>(DNS_CACHE_ENTRIES_PER_RUN))
             << " DNS answers and " << (DNS_CACHE_BYTES_PER_RUN >> 20)
             << " MiB are kept per run; later answers of this run are not kept" << std::endl;
        return;
    }
    ++dns_entries_;
    dns_bytes_ += bytes;
    sqlite3_stmt* s = db_->put_dns.get();
    sqlite3_reset(s);
    bind_text(s, 1, resolver);
    bind_text(s, 2, type);
    bind_text(s, 3, name);
    sqlite3_bind_int64(s, 4, now_() + std::min(ttl, MAX_DNS_TTL));
    sqlite3_bind_int(s, 5, answer.nxdomain ? 1 : 0);
    // JSON keeps the records apart and whole; one that is not UTF-8 is simply not kept.
    std::string records;
    try {
        records = nlohmann::json(answer.records).dump();
    } catch (const nlohmann::json::exception&) {
        return;
    }
    bind_text(s, 6, records);
    if (sqlite3_step(s) != SQLITE_DONE) fail(sqlite3_errmsg(db_->db.get()));
}

void LookupCache::begin() {
    if (!live() || db_->in_transaction) return;
    if (sqlite3_exec(db_->db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail(sqlite3_errmsg(db_->db.get()));
        return;
    }
    db_->in_transaction = true;
}

void LookupCache::commit() {
    if (!live() || !db_->in_transaction) return;
    db_->in_transaction = false;
    if (sqlite3_exec(db_->db.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(sqlite3_errmsg(db_->db.get()));
}

}  // namespace vk
