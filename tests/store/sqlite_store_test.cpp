// The SQLite store on real files: what goes in comes back whole and in order, copies are kept once, sources are
// remembered, periods and clean-up, and files that are not (or not yet) our stores are refused untouched.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ingest/parse.h"
#include "store/store.h"
#include "temp_dir.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

/// A report of `org` with id `id` over the days from `begin` (a Unix time) to a day later.
std::string report(std::string_view org, std::string_view id, long begin, std::string_view records,
                   std::string_view domain = "example.com") {
    std::string x = "<feedback><report_metadata><org_name>" + std::string(org) + "</org_name><email>d@" +
                    std::string(org) + "</email>";
    if (!id.empty()) x += "<report_id>" + std::string(id) + "</report_id>";
    x += "<date_range><begin>" + std::to_string(begin) + "</begin><end>" + std::to_string(begin + 86399) +
         "</end></date_range></report_metadata><policy_published><domain>" + std::string(domain) +
         "</domain><adkim>s</adkim><aspf>r</aspf><p>quarantine</p><sp>reject</sp><pct>50</pct></policy_published>" +
         std::string(records) + "</feedback>";
    return x;
}

/// A record with every field the analysis reads.
std::string record(std::string_view ip, int count, std::string_view from = "example.com") {
    return "<record><row><source_ip>" + std::string(ip) + "</source_ip><count>" + std::to_string(count) +
           "</count><policy_evaluated><disposition>quarantine</disposition><dkim>fail</dkim><spf>pass</spf>"
           "<reason><type>forwarded</type><comment>list</comment></reason></policy_evaluated></row>"
           "<identifiers><header_from>" + std::string(from) + "</header_from><envelope_from>bounce." +
           std::string(from) + "</envelope_from></identifiers><auth_results><dkim><domain>" + std::string(from) +
           "</domain><selector>s1</selector><result>fail</result></dkim><dkim><domain>esp.example</domain>"
           "<selector>k2</selector><result>pass</result></dkim><spf><domain>bounce." + std::string(from) +
           "</domain><scope>mfrom</scope><result>pass</result></spf></auth_results></record>";
}

LoadedReport loaded(const std::string& xml, std::string label = "r.xml") {
    LoadedReport r;
    r.label = std::move(label);
    std::ostringstream lines;
    r.records = parse_xml(xml, r.label, lines);
    return r;
}

std::vector<LoadedReport> one(const std::string& xml, std::string label = "r.xml") {
    std::vector<LoadedReport> v;
    v.push_back(loaded(xml, std::move(label)));
    return v;
}

/// Every field a record carries, its report's included, as one comparable line.
std::string describe(const ReportRecord& r) {
    const ReportMeta& m = *r.report;
    std::string s = m.source_file + "|" + m.reporting_org + "|" + m.reporting_email + "|" + m.report_id + "|" +
                    m.date + "|" + m.date_begin + "|" + m.date_end + "|" + m.published_domain + "|" + m.policy + "|" +
                    m.pct + "|" + m.adkim + "|" + m.aspf + "|" + m.sp + "|" + std::to_string(m.begin_time) + "|" +
                    std::to_string(m.end_time) + "|";
    s += std::string(r.header_from) + "|" + std::string(r.envelope_from) + "|" + std::string(r.source_ip) + "|" +
         std::to_string(r.count) + "|" + std::string(r.disposition) + "|" + std::string(r.dkim_policy) + "|" +
         std::string(r.spf_policy) + "|" + (r.spf_aligned ? "A" : "-") + (r.dkim_aligned ? "A" : "-");
    for (const auto& d : r.spf_details)
        s += "|spf " + std::string(d.domain) + " " + std::string(d.scope) + " " + std::string(d.result);
    for (const auto& d : r.dkim_details)
        s += "|dkim " + std::string(d.domain) + " " + std::string(d.selector) + " " + std::string(d.result);
    for (const auto& o : r.overrides) s += "|reason " + std::string(o.type) + " " + std::string(o.comment);
    return s;
}

std::vector<std::string> replayed(Store& store, const StoreQuery& query = {}, ReplayCounts* counts = nullptr) {
    std::vector<std::string> out;
    const ReplayCounts c = store.replay(query, [&](std::vector<ReportRecord>& rs) {
        for (const ReportRecord& r : rs) out.push_back(describe(r));
    });
    if (counts) *counts = c;
    return out;
}

std::int64_t scalar(const fs::path& file, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    const std::int64_t v = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return v;
}

void exec(const fs::path& file, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

constexpr long DAY1 = 1704067200;  // 2024-01-01
constexpr long DAY = 86400;

TEST(SqliteStore, GivesBackEveryFieldInTheOrderFirstStored) {
    TempDir tmp;
    const fs::path file = tmp.path / "h.sqlite";
    std::vector<std::string> expected;
    {
        auto store = open_store(file.string());
        std::vector<LoadedReport> first;
        first.push_back(loaded(report("b.example", "1", DAY1, record("192.0.2.9", 3) + record("192.0.2.1", 1)), "b.xml"));
        first.push_back(loaded(report("a.example", "", DAY1 - DAY, record("2001:db8::1", 7, "sub.example.com")),
                               "x.zip::a.xml"));
        EXPECT_EQ(2u, store->import(FileSource{"/r/one.zip", 10, 1}, first));
        EXPECT_EQ(1u, store->import(FileSource{"/r/two.xml", 10, 1},
                                    one(report("c.example", "9", DAY1 - 5 * DAY, record("192.0.2.1", 2)), "two.xml")));
        for (const auto& r : first)
            for (const auto& rec : r.records) expected.push_back(describe(rec));
        for (const auto& rec : loaded(report("c.example", "9", DAY1 - 5 * DAY, record("192.0.2.1", 2)), "two.xml").records)
            expected.push_back(describe(rec));
    }
    // A fresh connection reads what the first one committed: stored order, not date order.
    auto store = open_store(file.string());
    EXPECT_EQ(3u, store->report_count());
    ReplayCounts counts;
    EXPECT_EQ(expected, replayed(*store, {}, &counts));
    EXPECT_EQ(3u, counts.report_count);
    EXPECT_EQ(4u, counts.record_count);
    EXPECT_NE(std::string::npos, expected[0].find("|b.example|d@b.example|1|2024-01-01|2024-01-01|2024-01-01|"
                                                  "example.com|quarantine|50|s|r|"));
}

TEST(SqliteStore, KeepsACopyOnceAndAConflictingCopyAsASecondReport) {
    TempDir tmp;
    auto store = open_store((tmp.path / "h.sqlite").string());
    const std::string body = record("192.0.2.1", 5) + record("192.0.2.1", 5);  // identical records both count
    const std::string xml = report("Google.com", "42", DAY1, body);
    EXPECT_EQ(1u, store->import(FileSource{"/a.xml", 1, 1}, one(xml)));
    // The same report again (the organisation written otherwise), from another file: not stored again.
    EXPECT_EQ(0u, store->import(FileSource{"/a.xml.gz", 1, 1}, one(report(" google.COM ", "42", DAY1, body))));
    // Same organisation and id, other records: a second report, both counted.
    EXPECT_EQ(1u, store->import(FileSource{"/b.xml", 1, 1}, one(report("google.com", "42", DAY1, record("192.0.2.7", 1)))));
    // Reports without an id are told apart by content alone.
    EXPECT_EQ(1u, store->import(FileSource{"/c.xml", 1, 1}, one(report("x", "", DAY1, record("192.0.2.8", 1)))));
    EXPECT_EQ(0u, store->import(FileSource{"/d.xml", 1, 1}, one(report("x", "", DAY1, record("192.0.2.8", 1)))));
    EXPECT_EQ(1u, store->import(FileSource{"/d2.xml", 1, 1}, one(report("y", "", DAY1, record("192.0.2.8", 1)))));
    EXPECT_EQ(1u, store->import(FileSource{"/e.xml", 1, 1}, one(report("x", "", DAY1, record("192.0.2.8", 2)))));
    EXPECT_EQ(5u, store->report_count());
    ReplayCounts counts;
    EXPECT_EQ(6u, replayed(*store, {}, &counts).size());
    EXPECT_EQ(5u, counts.report_count);
    EXPECT_EQ(3, scalar(tmp.path / "h.sqlite", "SELECT count(*) FROM reports WHERE report_id = ''"));
    EXPECT_EQ(0, scalar(tmp.path / "h.sqlite", "SELECT count(*) FROM reports WHERE report_id IS NULL"));
}

TEST(SqliteStore, CountsFailedAndEmptyReportsOnceAsReportsRead) {
    TempDir tmp;
    auto store = open_store((tmp.path / "h.sqlite").string());
    std::vector<LoadedReport> reports(2);
    reports[0].label = "bad.zip";
    reports[0].failed = true;
    reports[1] = loaded(report("o", "1", DAY1, ""), "empty.xml");
    EXPECT_EQ(2u, store->import(FileSource{"/bad.zip", 3, 4}, reports));
    EXPECT_EQ(0u, store->import(FileSource{"/bad.zip", 3, 4}, reports));
    ReplayCounts counts;
    EXPECT_TRUE(replayed(*store, {}, &counts).empty());
    EXPECT_EQ(2u, counts.report_count);
}

TEST(SqliteStore, RemembersFilesAndTheHighestUidPerMailbox) {
    TempDir tmp;
    auto store = open_store((tmp.path / "h.sqlite").string());
    const FileSource file{"/r/a.xml", 120, 1700000000123456789};
    EXPECT_FALSE(store->file_read(file));
    store->import(file, {});
    EXPECT_TRUE(store->file_read(file));
    EXPECT_FALSE(store->file_read({"/r/a.xml", 121, file.mtime_ns}));
    EXPECT_FALSE(store->file_read({"/r/a.xml", 120, file.mtime_ns + 1}));
    EXPECT_FALSE(store->file_read({"/r/b.xml", 120, file.mtime_ns}));

    MailboxSource box{"127.0.0.1:993", "u", "INBOX", 77};
    EXPECT_EQ(std::nullopt, store->highest_uid(box));
    store->import(MessageSource{box, 5}, {});
    store->import(MessageSource{box, 3}, {});
    EXPECT_EQ(5u, store->highest_uid(box));
    EXPECT_EQ(std::nullopt, store->highest_uid({"127.0.0.1:993", "u", "Other", 77}));
    EXPECT_EQ(std::nullopt, store->highest_uid({"127.0.0.1:993", "v", "INBOX", 77}));
    // A new UIDVALIDITY makes every old UID meaningless.
    MailboxSource renewed = box;
    renewed.uidvalidity = 78;
    EXPECT_EQ(std::nullopt, store->highest_uid(renewed));
    store->import(MessageSource{renewed, 2}, {});
    EXPECT_EQ(2u, store->highest_uid(renewed));
    EXPECT_EQ(std::nullopt, store->highest_uid(box));
}

TEST(SqliteStore, PeriodsDomainsAndRemovingOldReports) {
    TempDir tmp;
    auto store = open_store((tmp.path / "h.sqlite").string());
    // Reports of 2024-01-01, -02 (other domain) and -05, each a day long.
    store->import(FileSource{"/1", 1, 1}, one(report("o", "1", DAY1, record("192.0.2.1", 1))));
    store->import(FileSource{"/2", 1, 1}, one(report("o", "2", DAY1 + DAY, record("192.0.2.2", 1), "other.org")));
    store->import(FileSource{"/3", 1, 1}, one(report("o", "3", DAY1 + 4 * DAY, record("192.0.2.3", 1))));
    struct Case {
        StoreQuery query;
        std::size_t reports, records;
    };
    const std::vector<Case> cases = {
        {{}, 3, 3},
        {{"2024-01-02", std::nullopt, std::nullopt}, 2, 2},
        {{"2024-01-03", std::nullopt, std::nullopt}, 1, 1},
        {{std::nullopt, "2024-01-01", std::nullopt}, 1, 1},
        {{"2024-01-03", "2024-01-04", std::nullopt}, 0, 0},
        {{"2024-01-05", "2024-01-05", std::nullopt}, 1, 1},
        {{std::nullopt, std::nullopt, "OTHER.org"}, 3, 1},  // reports count whatever the filter keeps
        {{std::nullopt, std::nullopt, "ther.org"}, 3, 0},   // a domain, never a piece of one
        {{std::nullopt, std::nullopt, ""}, 3, 3},
    };
    for (const Case& c : cases) {
        ReplayCounts counts;
        replayed(*store, c.query, &counts);
        EXPECT_EQ(c.reports, counts.report_count) << c.query.since.value_or("-") << " " << c.query.until.value_or("-");
        EXPECT_EQ(c.records, counts.record_count) << c.query.since.value_or("-") << " " << c.query.until.value_or("-");
    }
    EXPECT_EQ(0u, store->remove_ended_before("2024-01-01"));
    EXPECT_EQ(2u, store->remove_ended_before("2024-01-03"));
    ReplayCounts counts;
    const auto left = replayed(*store, {}, &counts);
    ASSERT_EQ(1u, left.size());
    EXPECT_NE(std::string::npos, left[0].find("192.0.2.3"));
    EXPECT_EQ(1, scalar(tmp.path / "h.sqlite", "SELECT count(*) FROM records"));
    // A removed report comes back when it is met again.
    EXPECT_EQ(1u, store->import(FileSource{"/1b", 1, 1}, one(report("o", "1", DAY1, record("192.0.2.1", 1)))));
}

TEST(SqliteStore, RefusesFilesItDoesNotOwnAndNeverChangesThem) {
    TempDir tmp;
    const fs::path newer = tmp.path / "newer.sqlite";
    open_store(newer.string())->import(FileSource{"/1", 1, 1}, one(report("o", "1", DAY1, record("192.0.2.1", 1))));
    exec(newer, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE; PRAGMA user_version = 99");
    const fs::path text = tmp.path / "notes.txt";
    std::ofstream(text) << std::string(5000, 'x');
    const fs::path foreign = tmp.path / "other.sqlite";
    exec(foreign, "CREATE TABLE t (x); INSERT INTO t VALUES (1)");

    struct Case {
        fs::path file;
        std::string error;
    };
    const std::vector<Case> cases = {
        {newer, "was written by a newer VelmoraKIST (schema 99; this version reads up to "},
        {text, "Not a VelmoraKIST store: " + text.string()},
        {foreign, "Not a VelmoraKIST store: " + foreign.string()},
        {tmp.path, "Not a VelmoraKIST store: " + tmp.path.string() + " is a folder"},
    };
    for (const Case& c : cases) {
        const std::string before = fs::is_regular_file(c.file) ? slurp(c.file) : "";
        try {
            open_store(c.file.string());
            ADD_FAILURE() << c.file << " was opened";
        } catch (const StoreError& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.error)) << e.what();
        }
        if (fs::is_regular_file(c.file)) {
            EXPECT_EQ(before, slurp(c.file)) << c.file;
        }
        EXPECT_FALSE(fs::exists(c.file.string() + "-wal")) << c.file;
    }
}

TEST(SqliteStore, AnOlderStoreIsMigratedWithItsReportsKept) {
    TempDir tmp;
    const fs::path file = tmp.path / "h.sqlite";
    open_store(file.string())->import(FileSource{"/1", 1, 1}, one(report("o", "1", DAY1, record("192.0.2.1", 4))));
    // The first schema had no index by organisation, nor what the changes since last time read.
    exec(file, "DROP INDEX reports_org_day; DROP TABLE dns_seen; ALTER TABLE reports DROP COLUMN sp; "
               "ALTER TABLE reports DROP COLUMN begin_ts; ALTER TABLE reports DROP COLUMN end_ts; "
               "ALTER TABLE files DROP COLUMN inode; ALTER TABLE files DROP COLUMN ctime_ns; DROP TABLE failed_uids; "
               "PRAGMA user_version = 1");
    auto store = open_store(file.string());
    EXPECT_EQ(4, scalar(file, "PRAGMA user_version"));
    EXPECT_EQ(1, scalar(file, "SELECT count(*) FROM sqlite_schema WHERE name = 'reports_org_day'"));
    EXPECT_EQ(1u, replayed(*store).size());
    EXPECT_EQ(0u, store->import(FileSource{"/2", 1, 1}, one(report("o", "1", DAY1, record("192.0.2.1", 4)))));
}

TEST(SqliteStore, NewStoresAreMarkedAndUrlsAreNeverTakenForFiles) {
    TempDir tmp;
    const fs::path file = tmp.path / "sub" / "dir" / "h.sqlite";  // folders are made on first use
    open_store(file.string());
    EXPECT_EQ(0x564B4853, scalar(file, "PRAGMA application_id"));
    EXPECT_LE(1, scalar(file, "PRAGMA user_version"));
    for (const std::string dest : {"postgresql://u:secret@127.0.0.1/db", "clickhouse://u:secret@127.0.0.1:8123/db"}) {
        try {
            open_store(dest);
            ADD_FAILURE() << dest;
        } catch (const StoreError& e) {
            // Each URL goes to its own kind of store, which refuses a password before anything else.
            EXPECT_NE(std::string::npos, std::string(e.what()).find("must not hold a password")) << e.what();
            EXPECT_EQ(std::string::npos, std::string(e.what()).find("secret"));
        }
    }
}

TEST(SqliteStore, ReportsOfTheSecondSchemaAreDatedByTheirDays) {
    TempDir tmp;
    const fs::path file = tmp.path / "h.sqlite";
    open_store(file.string())->import(FileSource{"/1", 1, 1}, one(report("o", "1", DAY1, record("192.0.2.1", 4))));
    exec(file, "DROP TABLE dns_seen; ALTER TABLE reports DROP COLUMN sp; ALTER TABLE reports DROP COLUMN begin_ts; "
               "ALTER TABLE reports DROP COLUMN end_ts; ALTER TABLE files DROP COLUMN inode; "
               "ALTER TABLE files DROP COLUMN ctime_ns; DROP TABLE failed_uids; PRAGMA user_version = 2");
    auto store = open_store(file.string());
    EXPECT_EQ(4, scalar(file, "PRAGMA user_version"));
    std::vector<std::string> got;
    store->replay({}, [&](std::vector<ReportRecord>& records) {
        for (const ReportRecord& r : records)
            got.push_back(r.report->sp + "|" + std::to_string(r.report->begin_time) + "|" +
                          std::to_string(r.report->end_time));
    });
    EXPECT_EQ(std::vector<std::string>{"|-1|-1"}, got);
    EXPECT_FALSE(store->dns_seen("example.com"));
}

TEST(SqliteStore, KeepsTheDnsRecordsTheLastRunSaw) {
    TempDir tmp;
    const fs::path file = tmp.path / "h.sqlite";
    {
        auto store = open_store(file.string());
        EXPECT_FALSE(store->dns_seen("example.com"));
        store->keep_dns_seen("Example.COM", {"v=spf1 -all", std::nullopt});
        store->keep_dns_seen("other.example", {std::nullopt, "v=DMARC1; p=none"});
    }
    auto store = open_store(file.string());
    const auto seen = store->dns_seen("example.com");
    ASSERT_TRUE(seen);
    EXPECT_EQ(std::optional<std::string>("v=spf1 -all"), seen->spf);
    EXPECT_FALSE(seen->dmarc);  // no record is not an empty record
    store->keep_dns_seen("example.com", {"", "v=DMARC1; p=reject"});
    EXPECT_EQ(std::optional<std::string>(""), store->dns_seen("example.com")->spf);
    EXPECT_EQ(std::optional<std::string>("v=DMARC1; p=reject"), store->dns_seen("example.com")->dmarc);
    EXPECT_EQ(std::optional<std::string>("v=DMARC1; p=none"), store->dns_seen("other.example")->dmarc);
}

// A store name in a folder others share may be a planted link or another user's file: it is refused with the
// store's line, and nothing is created or changed through it.
TEST(SqliteStore, OpensOnlyAFileOfTheUsersOwnWithoutFollowingLinks) {
    TempDir tmp;
    const fs::path real = tmp.path / "real.sqlite";
    open_store(real.string())->import(FileSource{"/1", 1, 1}, one(report("o", "1", DAY1, record("192.0.2.1", 1))));
    exec(real, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE");
    const std::string real_before = slurp(real);
    const bool root = ::geteuid() == 0;
    const passwd* nobody = ::getpwnam("nobody");

    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;  // makes the store's name what the case is about
        std::string error;
        fs::path must_not_exist;                       // a link's target that must not be created
    };
    const fs::path absent = tmp.path / "target-never-made";
    const std::vector<Case> cases = {
        {"dangling link", [&](const fs::path& f) { fs::create_symlink(absent, f); }, "is a symbolic link", absent},
        {"link to a store", [&](const fs::path& f) { fs::create_symlink(real, f); }, "is a symbolic link", {}},
        {"planted -wal link",
         [&](const fs::path& f) {
             fs::copy_file(real, f);
             ::chmod(f.c_str(), 0600);
             fs::create_symlink(absent, f.string() + "-wal");
         },
         "-wal is a symbolic link", absent},
        {"other's store",
         [&](const fs::path& f) {
             fs::copy_file(real, f);
             if (::chown(f.c_str(), nobody ? nobody->pw_uid : 65534, nobody ? nobody->pw_gid : 65534) != 0)
                 throw std::runtime_error("chown");
         },
         "belongs to another user", {}},
        {"writable by others",
         [&](const fs::path& f) {
             fs::copy_file(real, f);
             ::chmod(f.c_str(), 0602);
         },
         "can be written by other users", {}},
        {"writable by the group",
         [&](const fs::path& f) {
             fs::copy_file(real, f);
             ::chmod(f.c_str(), 0620);
         },
         "can be written by other users", {}},
        {"hard link",
         [&](const fs::path& f) {
             fs::copy_file(real, f);
             ::chmod(f.c_str(), 0600);
             fs::create_hard_link(f, f.string() + ".second");
         },
         "has other names", {}},
        {"a folder in place", [&](const fs::path& f) { fs::create_directory(f); }, "is a folder", {}},
        {"a folder anyone may write",
         [&](const fs::path& f) {
             fs::create_directory(f.parent_path());
             ::chmod(f.parent_path().c_str(), 0777);
         },
         "can be written by other users", {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.name == "other's store" && !root) continue;  // only root can give a file away
        const fs::path folder = tmp.path / ("case" + std::to_string(++n));
        const fs::path file = folder / "h.sqlite";
        if (c.name != "a folder anyone may write") fs::create_directory(folder);
        c.plant(file);
        std::string before;
        if (fs::is_regular_file(fs::symlink_status(file))) before = slurp(file);
        try {
            open_store(file.string());
            ADD_FAILURE() << c.name << ": opened";
        } catch (const StoreError& e) {
            const std::string what = e.what();
            EXPECT_NE(std::string::npos, what.find(c.error)) << c.name << ": " << what;
            EXPECT_NE(std::string::npos, what.find(file.string())) << c.name << ": " << what;
        }
        if (!c.must_not_exist.empty()) {
            EXPECT_FALSE(fs::exists(c.must_not_exist)) << c.name;
        }
        if (!before.empty()) {
            EXPECT_TRUE(before == slurp(file)) << c.name << ": changed";
        }
        EXPECT_FALSE(fs::exists(file.string() + "-journal")) << c.name;
    }
    EXPECT_TRUE(real_before == slurp(real)) << "the linked store changed";

    // A new store starts private, also in a folder anyone may write to whose sticky bit keeps names their owners'.
    const fs::path shared = tmp.path / "shared";
    fs::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    const fs::path fresh = shared / "h.sqlite";
    open_store(fresh.string())->import(FileSource{"/1", 1, 1}, one(report("o", "1", DAY1, record("192.0.2.1", 2))));
    struct stat st {};
    ASSERT_EQ(0, ::stat(fresh.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ(1u, replayed(*open_store(fresh.string())).size());
}

// Ids read back from the file size what is allocated: a store edited to hold a text id of four billion stops with
// the store's own line instead of asking for tens of gigabytes, and so does a reference to a text it lacks.
TEST(SqliteStore, AStoreWithTextIdsBeyondWhatItHoldsIsReportedDamaged) {
    struct Case {
        const char* edit;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"UPDATE texts SET id = 4000000000 WHERE id = (SELECT max(id) FROM texts)",
         "a text's id is 4000000000, while it holds "},
        {"UPDATE texts SET id = -3 WHERE id = 1", "a text's id is -3"},
        {"UPDATE reports SET org = 4000000000", "a report refers to text 4000000000, which it does not hold"},
        {"UPDATE reports SET sp = 0", "a report refers to text 0"},
        {"UPDATE records SET header_from = 999999", "a record refers to text 999999, which it does not hold"},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const fs::path file = tmp.path / "h.sqlite";
        open_store(file.string())
            ->import(FileSource{"/1", 1, 1},
                     one(report("o", "1", DAY1, record("192.0.2.1", 1) + record("192.0.2.2", 3))));
        exec(file, c.edit);
        auto store = open_store(file.string());
        try {
            replayed(*store);
            ADD_FAILURE() << c.edit << ": replayed";
        } catch (const StoreError& e) {
            EXPECT_NE(std::string::npos,
                      std::string(e.what()).find("The store " + file.string() + " is damaged: " + c.error))
                << e.what();
        }
    }
}

/// Every row `sql` selects, its columns joined by '|'.
std::vector<std::string> rows(const fs::path& file, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    std::vector<std::string> out;
    while (sqlite3_step(s) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(s); ++i) {
            const auto* t = sqlite3_column_text(s, i);
            if (i > 0) row += '|';
            row += t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        out.push_back(std::move(row));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

// A store that the version before this one wrote (tests/fixtures/store, from the report beside it: 70 records,
// 363 texts, so that ids take two varint bytes) reads back as the report itself, and the same report imported now
// gives the same rows, byte for byte, but for when it was stored.
TEST(SqliteStore, AStoreWrittenBeforeReadsBackAndIsWrittenAgainRowForRow) {
    const fs::path dir = fs::path(VK_FIXTURES) / "store";
    const std::string name = "relay.example!example.com!1704153600!1704239999.xml";
    TempDir tmp;
    const fs::path before = tmp.path / "before.sqlite";
    fs::copy_file(dir / "written-before.sqlite", before);
    fs::permissions(before, fs::perms::owner_read | fs::perms::owner_write);
    const std::vector<LoadedReport> report = one(slurp(dir / name), name);
    std::vector<std::string> want;
    for (const ReportRecord& r : report.front().records) want.push_back(describe(r));
    ASSERT_EQ(70u, want.size());
    EXPECT_EQ(want, replayed(*open_store(before.string())));

    const fs::path now = tmp.path / "now.sqlite";
    EXPECT_EQ(1u, open_store(now.string())->import(FileSource{"/in/" + name, 1, 1}, report));
    for (const char* sql : {"SELECT id, text FROM texts ORDER BY id",
                            "SELECT id, ip, header_from, envelope_from, count, disposition, dkim, spf, aligned, "
                            "hex(auth) FROM records ORDER BY id",
                            "SELECT id, org_key, report_id, digest, label, failed, org, email, domain, date, "
                            "date_begin, date_end, policy, pct, adkim, aspf, day_from, day_to, first_record, "
                            "last_record, sp, begin_ts, end_ts FROM reports ORDER BY id"}) {
        const std::vector<std::string> old_rows = rows(before, sql);
        EXPECT_FALSE(old_rows.empty()) << sql;
        EXPECT_EQ(old_rows, rows(now, sql)) << sql;
    }
}

}  // namespace
}  // namespace vk
