// The lookup cache kept between runs: geolocation and reverse-DNS answers with their time, in SQLite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enrich/geo_info.h"

struct sqlite3_stmt;  // the cache keeps SQLite out of its users' includes

namespace vk {

/// Seconds since the epoch; tests replace the clock.
using NowFn = std::function<std::int64_t()>;

/// Answers younger than this many days are reused unless the user says otherwise.
inline constexpr int DEFAULT_CACHE_DAYS = 30;

/// "$XDG_CACHE_HOME/velmorakist", else "~/.cache/velmorakist"; empty when neither can be found.
std::filesystem::path default_cache_dir();

/// A reverse-DNS answer as cached: the host name, whether it is forward-confirmed, and whether it is negative
/// (no name, a time-out or a failed forward check), which is kept for a day only.
struct CachedRdns {
    std::string host;
    bool confirmed = false;
    bool negative = false;
};

/// A DNS answer as cached: its records, or none for a name without records of the type (`nxdomain` when the name
/// does not exist). Failed queries are never cached.
struct CachedDns {
    std::vector<std::string> records;
    bool nxdomain = false;
};

/// DNS answers are kept for their TTL, but never longer than this.
inline constexpr std::int64_t MAX_DNS_TTL = 86400;

/// DNS answers one run adds to the cache at most, and the bytes of their records: the names a record makes us ask
/// are the record owner's choice, and so is the size of the answers.
inline constexpr std::size_t DNS_CACHE_ENTRIES_PER_RUN = 10000;
inline constexpr std::size_t DNS_CACHE_BYTES_PER_RUN = 8u << 20;

/// One open cache for one run. Every failure turns the cache off for the rest of the run with one warning line;
/// a lookup then simply misses, so the cache can never fail a run. The cache is private to the user: its folder is
/// 0700 and its file 0600, neither may be a symbolic link, and one that another user owns or can write is not used.
class LookupCache {
public:
    /// Opens (or creates) `file`; a file that is not a usable cache is set aside with one warning line on `out` and
    /// rebuilt. Returns nothing (after one warning line) when no cache can be had at all, or when the file or its
    /// folder is a symbolic link, belongs to another user or can be written by group or others.
    static std::unique_ptr<LookupCache> open(const std::filesystem::path& file, int days, std::ostream& out,
                                             NowFn now = {});
    ~LookupCache();
    LookupCache(const LookupCache&) = delete;
    LookupCache& operator=(const LookupCache&) = delete;

    /// The cached location of `ip` from `source`; an empty record for an IP the source could not place.
    std::optional<GeoInfo> geo(std::string_view source, std::string_view ip);
    /// Stores a location; `placed` false stores a negative answer.
    void put_geo(std::string_view source, std::string_view ip, const GeoInfo& info, bool placed);

    /// The cached reverse-DNS answer of `ip` from the resolvers `resolver` names: "" for the system's
    /// configuration, else the configured servers as one text. Answers of one resolver never serve another.
    std::optional<CachedRdns> rdns(std::string_view resolver, std::string_view ip);
    /// Stores a reverse-DNS answer given by `resolver` (as for rdns()).
    void put_rdns(std::string_view resolver, std::string_view ip, const CachedRdns& answer);

    /// The cached answer of a DNS question (`type` as "TXT", "A"...) asked of the resolver named `resolver`, while
    /// its TTL lasts.
    std::optional<CachedDns> dns(std::string_view resolver, std::string_view type, std::string_view name);
    /// Stores a DNS answer for `ttl` seconds (at most MAX_DNS_TTL); past DNS_CACHE_ENTRIES_PER_RUN answers or
    /// DNS_CACHE_BYTES_PER_RUN bytes in this run, it keeps no more and says so once on the output.
    void put_dns(std::string_view resolver, std::string_view type, std::string_view name, const CachedDns& answer,
                 std::int64_t ttl);

    /// Groups the writes that follow into one transaction until commit(); many writes then cost one disk sync.
    void begin();
    /// Ends the transaction begun by begin().
    void commit();

    /// The file in use.
    const std::filesystem::path& file() const { return file_; }

    /// The open database and its prepared statements (opaque).
    struct Db;

private:
    LookupCache(std::unique_ptr<Db> db, std::filesystem::path file, int days, std::ostream& out, NowFn now);
    void fail(const char* what);
    bool live() const { return db_ != nullptr; }
    std::int64_t fresh_after(std::int64_t now, bool negative) const;
    sqlite3_stmt* fresh_row(sqlite3_stmt* s, std::string_view source, std::string_view ip);

    std::unique_ptr<Db> db_;
    std::filesystem::path file_;
    int days_;
    std::ostream& out_;
    NowFn now_;
    std::size_t dns_entries_ = 0;  // DNS answers stored by this run, and their bytes
    std::size_t dns_bytes_ = 0;
    bool dns_full_ = false;
};

}  // namespace vk
