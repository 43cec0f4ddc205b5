// One table of store cases run against every kind of store: an SQLite file, a PostgreSQL database and a ClickHouse
// cluster of two shards.
#include "store/clickhouse_store.h"
#include "store/pg_store.h"
#include "store/sqlite_store.h"
#include "store/store.h"

#include "common/sqlite.h"
#include "store/pg_conn.h"
#include "store/clickhouse_server.h"
#include "store/pg_server.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "ingest/copies.h"
#include "ingest/load.h"
#include "ingest/parse.h"
#include "ingest/report_files.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using vk::testing::ClickHouseCluster;
using vk::testing::PgServer;
using vk::testing::TempDir;

PgServer& server() {
    static PgServer s;
    if (s.why_not.empty()) ::setenv("PGPASSWORD", s.password.c_str(), 1);
    return s;
}

enum class Kind { sqlite, postgresql, clickhouse };

/// A fresh empty store of one kind for one test, and how to open it again.
class Backend {
public:
    explicit Backend(Kind kind) : kind_(kind) {
        if (kind_ == Kind::sqlite) {
            dest_ = (dir_.path / "history.sqlite").string();
            return;
        }
        if (kind_ == Kind::clickhouse) {
            ClickHouseCluster& c = vk::testing::shared_clickhouse();
            why_not_ = c.why_not;
            static int n = 0;
            dest_ = c.url("store" + std::to_string(++n));
            return;
        }
        PgServer& s = server();
        if (!s.why_not.empty()) {
            why_not_ = s.why_not;
            return;
        }
        static int n = 0;
        dest_ = s.create_database("store" + std::to_string(++n));
        if (dest_.empty()) why_not_ = "could not create a database";
    }
    const std::string& why_not() const { return why_not_; }
    const std::string& dest() const { return dest_; }
    std::unique_ptr<Store> open() const { return open_store(dest_); }
    Kind kind() const { return kind_; }
    /// The name of the database of a PostgreSQL store.
    std::string db() const { return dest_.substr(dest_.rfind('/') + 1); }

private:
    Kind kind_;
    TempDir dir_;
    std::string dest_;
    std::string why_not_;
};

/// Every field the analysis reads of a record and its report, on one line (the report id is read only by the
/// loader, to tell copies apart).
std::string describe(const ReportRecord& r) {
    std::ostringstream o;
    const ReportMeta& m = *r.report;
    o << m.source_file << '|' << m.reporting_org << '|' << m.reporting_email << '|' << m.date
      << '|' << m.date_begin << '|' << m.date_end << '|' << m.published_domain << '|' << m.policy << '|' << m.pct
      << '|' << m.adkim << '|' << m.aspf << '|' << m.sp << '|' << m.begin_time << '|' << m.end_time << "||" << r.header_from << '|' << r.envelope_from << '|' << r.source_ip
      << '|' << r.count << '|' << r.disposition << '|' << r.dkim_policy << '|' << r.spf_policy << '|'
      << r.spf_aligned << r.dkim_aligned;
    for (const SpfAuthResult& d : r.spf_details) o << "|spf:" << d.domain << ',' << d.scope << ',' << d.result;
    for (const DkimAuthResult& d : r.dkim_details) o << "|dkim:" << d.domain << ',' << d.selector << ',' << d.result;
    for (const PolicyOverride& v : r.overrides) o << "|why:" << v.type << ',' << v.comment;
    return o.str();
}

/// Compares two lists of records, naming only the first difference (the lists can be long).
::testing::AssertionResult same_records(const std::vector<std::string>& want, const std::vector<std::string>& got) {
    for (std::size_t i = 0; i < std::min(want.size(), got.size()); ++i)
        if (want[i] != got[i])
            return ::testing::AssertionFailure() << "record " << i << " differs:\n want " << want[i].substr(0, 400)
                                                 << "\n got  " << got[i].substr(0, 400);
    if (want.size() != got.size())
        return ::testing::AssertionFailure() << want.size() << " records wanted, " << got.size() << " got";
    return ::testing::AssertionSuccess();
}

std::vector<std::string> replay_all(Store& store, const StoreQuery& q = {}, ReplayCounts* counts = nullptr) {
    std::vector<std::string> out;
    const ReplayCounts c = store.replay(q, [&](std::vector<ReportRecord>& rs) {
        for (const ReportRecord& r : rs) out.push_back(describe(r));
    });
    if (counts) *counts = c;
    return out;
}

std::vector<fs::path> report_files_in(const fs::path& folder) {
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file() && report_kind(e.path().filename().string()) != ReportKind::none)
            paths.push_back(e.path());
    std::sort(paths.begin(), paths.end(), path_less);
    return paths;
}

/// Imports every file of `folder` in path order; the reports added.
std::size_t import_folder(Store& store, const fs::path& folder) {
    std::size_t added = 0;
    for (const fs::path& p : report_files_in(folder)) {
        FileReports file = read_reports(p);
        added += store.import(file.source, file.reports);
    }
    return added;
}

/// What a store must hand back after importing `folders` in turn: each report once by organisation key, report id
/// and content (a report without an id by its content alone), in the order first met.
std::vector<std::string> expected_after(const std::vector<fs::path>& folders) {
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    std::vector<std::string> out;
    for (const fs::path& folder : folders)
        for (const fs::path& p : report_files_in(folder)) {
            FileReports file = read_reports(p);
            for (const LoadedReport& r : file.reports) {
                if (r.failed || r.records.empty()) continue;
                const ReportMeta& m = *r.records.front().report;
                const std::string org = m.report_id.empty() ? std::string() : report_org_key(m.reporting_org);
                if (!seen.emplace(org, m.report_id, report_digest(m, r.records)).second)
                    continue;
                for (const ReportRecord& rec : r.records) out.push_back(describe(rec));
            }
        }
    return out;
}

std::string report_xml(std::string_view org, std::string_view id, std::string_view begin_day_ts,
                       std::string_view ip = "192.0.2.1", int count = 3, std::string_view domain = "example.com") {
    std::ostringstream x;
    x << "<?xml version=\"1.0\"?>\n<feedback><report_metadata><org_name>" << org << "</org_name><email>d@"
      << org << "</email>";
    if (!id.empty()) x << "<report_id>" << id << "</report_id>";
    x << "<date_range><begin>" << begin_day_ts << "</begin><end>" << std::stoll(std::string(begin_day_ts)) + 86399
      << "</end></date_range></report_metadata><policy_published><domain>" << domain
      << "</domain><p>reject</p></policy_published><record><row><source_ip>" << ip << "</source_ip><count>" << count
      << "</count><policy_evaluated><disposition>none</disposition><dkim>pass</dkim><spf>fail</spf>"
         "<reason><type>forwarded</type><comment>list</comment></reason></policy_evaluated></row>"
         "<identifiers><header_from>"
      << domain << "</header_from></identifiers><auth_results><dkim><domain>" << domain
      << "</domain><selector>s1</selector><result>pass</result></dkim><spf><domain>" << domain
      << "</domain><result>fail</result></spf></auth_results></record></feedback>\n";
    return x.str();
}

void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

class StoreKinds : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        backend_ = std::make_unique<Backend>(GetParam());
        if (!backend_->why_not().empty()) GTEST_SKIP() << backend_->why_not();
    }
    Backend& backend() { return *backend_; }
    std::unique_ptr<Backend> backend_;
};

INSTANTIATE_TEST_SUITE_P(Every, StoreKinds, ::testing::Values(Kind::sqlite, Kind::postgresql, Kind::clickhouse),
                         [](const ::testing::TestParamInfo<Kind>& i) {
                             return i.param == Kind::sqlite       ? std::string("SQLite")
                                    : i.param == Kind::postgresql ? std::string("PostgreSQL")
                                                                  : std::string("ClickHouse");
                         });

TEST_P(StoreKinds, SamplesComeBackWhole) {
    const fs::path samples = fs::path(VK_SOURCE_DIR) / "samples";
    auto store = backend().open();
    const std::size_t added = import_folder(*store, samples);
    EXPECT_GT(added, 0u);
    EXPECT_EQ(added, store->report_count());
    EXPECT_TRUE(same_records(expected_after({samples}), replay_all(*store)));
    // A second import of the same files adds nothing.
    EXPECT_EQ(0u, import_folder(*store, samples));
    EXPECT_EQ(added, store->report_count());
    // And a store opened again holds the same.
    store.reset();
    EXPECT_TRUE(same_records(expected_after({samples}), replay_all(*backend().open())));
}

TEST_P(StoreKinds, CorpusComesBackWhole) {
    const fs::path corpus = VK_CORPUS;
    if (!fs::exists(corpus)) GTEST_SKIP() << "no test corpus at " << corpus;
    auto store = backend().open();
    import_folder(*store, corpus);
    ReplayCounts counts;
    const std::vector<std::string> got = replay_all(*store, {}, &counts);
    EXPECT_TRUE(same_records(expected_after({corpus}), got));
    EXPECT_EQ(store->report_count(), counts.report_count);
    EXPECT_EQ(got.size(), counts.record_count);
}

TEST_P(StoreKinds, CopiesCountOnceAndConflictsBothCount) {
    TempDir d;
    // Same organisation (case and spaces aside) and id: the same content is a copy, other content a conflict.
    write(d.path / "a/1.xml", report_xml("Google.com", "r1", "1704067200"));
    write(d.path / "a/2.xml", report_xml(" google.com ", "r1", "1704067200"));
    write(d.path / "a/3.xml", report_xml("google.com", "r1", "1704067200", "192.0.2.99"));
    // No report id: stored as an empty text, a copy only by content.
    write(d.path / "a/4.xml", report_xml("yahoo.com", "", "1704153600"));
    write(d.path / "a/5.xml", report_xml("yahoo.com", "", "1704153600"));
    write(d.path / "a/6.xml", report_xml("yahoo.com", "", "1704153600", "192.0.2.7"));
    auto store = backend().open();
    EXPECT_EQ(4u, import_folder(*store, d.path / "a"));
    EXPECT_EQ(4u, store->report_count());
    EXPECT_TRUE(same_records(expected_after({d.path / "a"}), replay_all(*store)));
    if (backend().kind() == Kind::postgresql) {
        EXPECT_EQ("2\n", server().query("SELECT count(*) FROM reports WHERE report_id = ''::bytea", backend().db()));
    }
}

TEST_P(StoreKinds, FilesAreKnownByPathSizeAndTime) {
    TempDir d;
    const fs::path f = d.path / "r.xml";
    write(f, report_xml("google.com", "r1", "1704067200"));
    auto store = backend().open();
    const FileSource before = file_source(f);
    EXPECT_FALSE(store->file_read(before));
    import_folder(*store, d.path);
    EXPECT_TRUE(store->file_read(before));
    FileSource touched = before;
    touched.mtime_ns += 1;
    EXPECT_FALSE(store->file_read(touched));
    FileSource grown = before;
    grown.size += 1;
    EXPECT_FALSE(store->file_read(grown));
    // File names are bytes: one that is not UTF-8 is kept as it is.
    FileSource odd = before;
    odd.path = "/tmp/r\xff\xfe.xml";
    EXPECT_FALSE(store->file_read(odd));
    store->import(odd, {});
    EXPECT_TRUE(store->file_read(odd));
}

TEST_P(StoreKinds, MailboxesRememberTheirHighestUid) {
    auto store = backend().open();
    const MailboxSource box{"imap.example:993", "dmarc@example.com", "INBOX", 7};
    EXPECT_EQ(std::nullopt, store->highest_uid(box));
    FileReports msg = read_message_reports("Subject: x\r\n\r\nno report here\r\n", "message 10");
    store->import(MessageSource{box, 10}, msg.reports);
    store->import(MessageSource{box, 4}, {});
    EXPECT_EQ(10u, store->highest_uid(box));
    MailboxSource other_box = box;
    other_box.mailbox = "Archive";
    EXPECT_EQ(std::nullopt, store->highest_uid(other_box));
    // A new UIDVALIDITY means the old UIDs say nothing.
    MailboxSource renewed = box;
    renewed.uidvalidity = 8;
    EXPECT_EQ(std::nullopt, store->highest_uid(renewed));
    store->import(MessageSource{renewed, 2}, {});
    EXPECT_EQ(2u, store->highest_uid(renewed));
    EXPECT_EQ(std::nullopt, store->highest_uid(box));
}

// ---- which files and messages a store knows as read ----

/// Makes the store at `backend` look as the previous version left it: files without inode and change time, no
/// failed UIDs, the previous schema version.
void downgrade(const Backend& backend) {
    switch (backend.kind()) {
        case Kind::sqlite: {
            sql::Db db = sql::open(backend.dest(), SQLITE_OPEN_READWRITE);
            sql::exec(db.get(), "ALTER TABLE files DROP COLUMN inode; ALTER TABLE files DROP COLUMN ctime_ns; "
                                "DROP TABLE failed_uids; PRAGMA user_version = 3");
            return;
        }
        case Kind::postgresql:
            ASSERT_TRUE(server().psql("ALTER TABLE files DROP COLUMN inode, DROP COLUMN ctime_ns; DROP TABLE "
                                      "failed_uids; UPDATE velmorakist_schema SET version = 1",
                                      backend.db()));
            return;
        case Kind::clickhouse: {
            ClickHouseCluster& c = vk::testing::shared_clickhouse();
            std::string db = backend.dest().substr(backend.dest().rfind('/') + 1);
            db = db.substr(0, db.find('?'));
            for (std::size_t n = 0; n < c.nodes.size(); ++n)
                for (const char* t : {"files", "files_local"})
                    ASSERT_NE("<error>", c.query(n, "ALTER TABLE " + db + "." + t + " DROP COLUMN inode, DROP COLUMN "
                                                 "ctime_ns"));
            for (std::size_t n = 0; n < c.nodes.size(); ++n)
                for (const char* t : {"mailboxes", "mailboxes_local"})
                    ASSERT_NE("<error>", c.query(n, "ALTER TABLE " + db + "." + t + " DROP COLUMN failed"));
            for (std::size_t n = 0; n < c.nodes.size(); ++n) {
                ASSERT_NE("<error>", c.query(n, "DROP TABLE " + db + ".velmorakist_schema"));
                ASSERT_NE("<error>", c.query(n, "CREATE TABLE " + db + ".velmorakist_schema (version UInt32) ENGINE = "
                                                "ReplacingMergeTree ORDER BY version"));
                ASSERT_NE("<error>", c.query(n, "INSERT INTO " + db + ".velmorakist_schema VALUES (1)"));
            }
            return;
        }
    }
}

// A file replaced by another of the same size and time (touch -r, then a rename), or changed in place with its
// time put back, is read again; the file as it was read is known until then.
TEST_P(StoreKinds, AFileIsKnownByItsInodeAndChangeTimeToo) {
    TempDir d;
    const fs::path f = d.path / "r.xml";
    const std::string first = report_xml("google.com", "r1", "1704067200");
    const std::string second = report_xml("google.com", "r2", "1704067200");  // the same size
    ASSERT_EQ(first.size(), second.size());
    const struct {
        const char* how;
        std::function<void()> change;
    } cases[] = {
        {"touch -r and a rename",
         [&] {
             write(d.path / "new.tmp", second);
             fs::last_write_time(d.path / "new.tmp", fs::last_write_time(f));
             fs::rename(d.path / "new.tmp", f);
         }},
        {"rewritten in place, its time put back",
         [&] {
             const auto was = fs::last_write_time(f);
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             std::ofstream(f, std::ios::binary | std::ios::in) << first;
             fs::last_write_time(f, was);
         }},
        {"its permissions changed", [&] {
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             fs::permissions(f, fs::perms::owner_read, fs::perm_options::remove);
             fs::permissions(f, fs::perms::owner_read, fs::perm_options::add);
         }},
    };
    write(f, first);
    auto store = backend().open();
    EXPECT_EQ(1u, import_folder(*store, d.path));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const FileSource before = file_source(f);
        ASSERT_TRUE(store->file_read(before));
        c.change();
        const FileSource after = file_source(f);
        ASSERT_EQ(before.size, after.size);
        ASSERT_EQ(before.mtime_ns, after.mtime_ns);
        EXPECT_FALSE(store->file_read(after));
        import_folder(*store, d.path);
        EXPECT_TRUE(store->file_read(after));
    }
    EXPECT_EQ(2u, replay_all(*store).size());  // r1 and r2, each once
    // Known in a later run too.
    store.reset();
    store = backend().open();
    EXPECT_TRUE(store->file_read(file_source(f)));
}

// A store of the previous version opens upgraded in place: its reports, files and mailboxes stay, and a file
// kept without inode and change time is still known by its path, size and time, so nothing is read again.
TEST_P(StoreKinds, AStoreOfThePreviousVersionIsUpgradedAndItsFilesStayRead) {
    TempDir d;
    write(d.path / "a.xml", report_xml("google.com", "a1", "1704067200"));
    write(d.path / "b.xml", report_xml("yahoo.com", "b1", "1704153600"));
    const MailboxSource box{"imap.example:993", "dmarc@example.com", "INBOX", 7};
    std::vector<std::string> before;
    {
        auto store = backend().open();
        EXPECT_EQ(2u, import_folder(*store, d.path));
        store->import(MessageSource{box, 12}, {});
        before = replay_all(*store);
    }
    downgrade(backend());
    if (::testing::Test::HasFatalFailure()) return;
    for (int open = 0; open < 2; ++open) {  // the second open finds the upgrade done
        SCOPED_TRACE(open);
        auto store = backend().open();
        EXPECT_TRUE(same_records(before, replay_all(*store)));
        EXPECT_TRUE(store->file_read(file_source(d.path / "a.xml")));
        EXPECT_TRUE(store->file_read(file_source(d.path / "b.xml")));
        EXPECT_EQ(12u, store->highest_uid(box));
        EXPECT_TRUE(store->failed_uids(box).empty());
    }
    if (backend().kind() == Kind::sqlite) {
        sql::Db db = sql::open(backend().dest(), SQLITE_OPEN_READONLY);
        EXPECT_EQ(4, sql::scalar_int(db.get(), "PRAGMA user_version"));
    } else if (backend().kind() == Kind::postgresql) {
        EXPECT_EQ("2\n", server().query("SELECT version FROM velmorakist_schema", backend().db()));
    }
    // What the upgrade added works: a replaced file is told now, and failed UIDs are kept.
    auto store = backend().open();
    write(d.path / "new.tmp", report_xml("google.com", "a2", "1704067200"));
    fs::last_write_time(d.path / "new.tmp", fs::last_write_time(d.path / "a.xml"));
    import_folder(*store, d.path);  // the upgraded rows get their inodes
    EXPECT_TRUE(store->file_read(file_source(d.path / "a.xml")));
    fs::rename(d.path / "new.tmp", d.path / "a.xml");
    EXPECT_FALSE(store->file_read(file_source(d.path / "a.xml")));
    EXPECT_TRUE(store->keep_failed(MessageSource{box, 9}).empty());
    EXPECT_EQ(std::vector<std::uint64_t>{9}, store->failed_uids(box));
}

// A message the server failed to send is kept until it arrives, under its mailbox's UIDVALIDITY, and at most
// MAX_FAILED_UIDS of them per mailbox, the lowest given up on first.
TEST_P(StoreKinds, FailedUidsAreKeptUntilTheyArrive) {
    const MailboxSource box{"imap.example:993", "dmarc@example.com", "INBOX", 7};
    {
        auto store = backend().open();
        EXPECT_TRUE(store->failed_uids(box).empty());
        EXPECT_TRUE(store->keep_failed(MessageSource{box, 2}).empty());
        EXPECT_TRUE(store->keep_failed(MessageSource{box, 5}).empty());
        EXPECT_TRUE(store->keep_failed(MessageSource{box, 5}).empty());  // failed again: kept once
        store->import(MessageSource{box, 6}, {});
        EXPECT_EQ(6u, store->highest_uid(box));  // failures never raise the highest UID read
        EXPECT_EQ((std::vector<std::uint64_t>{2, 5}), store->failed_uids(box));
    }
    auto store = backend().open();  // a later run
    EXPECT_EQ((std::vector<std::uint64_t>{2, 5}), store->failed_uids(box));
    FileReports msg = read_message_reports("Subject: x\r\n\r\nno report here\r\n", "UID 2");
    store->import(MessageSource{box, 2}, msg.reports);
    EXPECT_EQ(std::vector<std::uint64_t>{5}, store->failed_uids(box));
    EXPECT_EQ(6u, store->highest_uid(box));
    MailboxSource other = box;
    other.mailbox = "Archive";
    EXPECT_TRUE(store->failed_uids(other).empty());
    // The list belongs to one UIDVALIDITY.
    MailboxSource renewed = box;
    renewed.uidvalidity = 8;
    EXPECT_TRUE(store->failed_uids(renewed).empty());
    EXPECT_TRUE(store->keep_failed(MessageSource{renewed, 1}).empty());
    EXPECT_EQ(std::vector<std::uint64_t>{1}, store->failed_uids(renewed));

    // Bounded: the newest are kept.
    MailboxSource busy = box;
    busy.mailbox = "Busy";
    for (std::uint64_t uid = 1; uid <= MAX_FAILED_UIDS; ++uid)
        ASSERT_TRUE(store->keep_failed(MessageSource{busy, uid * 2}).empty()) << uid;
    EXPECT_EQ(std::vector<std::uint64_t>{2}, store->keep_failed(MessageSource{busy, 5000}));
    EXPECT_EQ(std::vector<std::uint64_t>{4}, store->keep_failed(MessageSource{busy, 5001}));
    store.reset();
    store = backend().open();
    const std::vector<std::uint64_t> kept = store->failed_uids(busy);
    ASSERT_EQ(MAX_FAILED_UIDS, kept.size());
    EXPECT_EQ(6u, kept.front());
    EXPECT_EQ(5001u, kept.back());
}

TEST_P(StoreKinds, PeriodAndDomainChooseWhatIsReplayed) {
    TempDir d;
    write(d.path / "1.xml", report_xml("a.example", "jan1", "1704067200", "192.0.2.1", 1, "one.example"));  // 2024-01-01
    write(d.path / "2.xml", report_xml("a.example", "jan5", "1704412800", "192.0.2.2", 2, "two.example"));  // 2024-01-05
    write(d.path / "3.xml", report_xml("a.example", "feb1", "1706745600", "192.0.2.3", 3, "one.example"));  // 2024-02-01
    auto store = backend().open();
    import_folder(*store, d.path);
    struct Case {
        std::optional<std::string> since, until, domain;
        std::size_t reports, records;
    };
    const Case cases[] = {
        {{}, {}, {}, 3, 3},
        {"2024-01-02", {}, {}, 2, 2},
        {{}, "2024-01-05", {}, 2, 2},
        {"2024-01-05", "2024-01-05", {}, 1, 1},
        {"2024-01-06", "2024-01-31", {}, 0, 0},
        {{}, {}, "ONE.example", 3, 2},
        {"2024-01-02", {}, "one.example", 2, 1},
    };
    for (const Case& c : cases) {
        ReplayCounts counts;
        replay_all(*store, StoreQuery{c.since, c.until, c.domain}, &counts);
        EXPECT_EQ(c.reports, counts.report_count) << c.since.value_or("-") << ' ' << c.until.value_or("-") << ' '
                                                  << c.domain.value_or("-");
        EXPECT_EQ(c.records, counts.record_count) << c.since.value_or("-") << ' ' << c.until.value_or("-") << ' '
                                                  << c.domain.value_or("-");
    }
    EXPECT_EQ(1u, store->remove_ended_before("2024-01-05"));
    EXPECT_EQ(2u, store->report_count());
    EXPECT_EQ(expected_after({d.path}).size() - 1, replay_all(*store).size());
}

// A report without a date range is dated 1970-01-01; every store counts such reports once, as the files do.
TEST_P(StoreKinds, ReportsWithoutADateRangeAreCountedOnce) {
    TempDir d;
    std::string undated = report_xml("b.example", "nodate", "0", "192.0.2.1", 3, "b.example");
    undated.erase(undated.find("<date_range>"), undated.find("</date_range>") + 13 - undated.find("<date_range>"));
    write(d.path / "1.xml", report_xml("a.example", "jan1", "1704067200"));
    write(d.path / "2.xml", undated);
    write(d.path / "3.xml", undated);  // a copy: not counted again
    write(d.path / "4.xml", report_xml("c.example", "zero", "0"));  // a range that starts at 0 reads the same
    auto store = backend().open();
    import_folder(*store, d.path);
    EXPECT_EQ(2u, store->figures({}, FigureWants{}).undated_reports);
    // The domain filter keeps a report through its records, so it chooses the undated ones too.
    EXPECT_EQ(1u, store->figures({std::nullopt, std::nullopt, "b.example"}, FigureWants{}).undated_reports);
    EXPECT_EQ(0u, store->figures({std::nullopt, std::nullopt, "d.example"}, FigureWants{}).undated_reports);

    RecordFigures from_files{FigureWants{}};
    std::set<std::string> seen;
    for (const fs::path& p : report_files_in(d.path))
        for (const LoadedReport& r : read_reports(p).reports)
            if (!r.records.empty() && seen.insert(r.records.front().report->report_id).second) from_files.add(r.records);
    EXPECT_EQ(2u, from_files.finish(0, 0).undated_reports);
}

TEST_P(StoreKinds, FailedReportsCountAndAgeOut) {
    TempDir d;
    write(d.path / "bad.xml", "<feedback><report_metadata>");
    write(d.path / "ok.xml", report_xml("google.com", "r1", "1704067200"));
    auto store = backend().open();
    EXPECT_EQ(2u, import_folder(*store, d.path));
    EXPECT_EQ(0u, import_folder(*store, d.path));
    ReplayCounts counts;
    replay_all(*store, {}, &counts);
    EXPECT_EQ(2u, counts.report_count);
    EXPECT_EQ(1u, counts.record_count);
}

TEST_P(StoreKinds, DnsSeenIsKeptPerDomain) {
    auto store = backend().open();
    EXPECT_EQ(std::nullopt, store->dns_seen("example.com"));
    store->keep_dns_seen("Example.COM", {"v=spf1 -all", std::nullopt});
    std::optional<SeenDns> seen = store->dns_seen("example.com");
    ASSERT_TRUE(seen);
    EXPECT_EQ("v=spf1 -all", seen->spf);
    EXPECT_EQ(std::nullopt, seen->dmarc);
    store->keep_dns_seen("example.com", {std::nullopt, "v=DMARC1; p=reject"});
    seen = backend().open()->dns_seen("EXAMPLE.com");
    ASSERT_TRUE(seen);
    EXPECT_EQ(std::nullopt, seen->spf);
    EXPECT_EQ("v=DMARC1; p=reject", seen->dmarc);
    EXPECT_EQ(std::nullopt, store->dns_seen("example.org"));
}

// A report of example.com from `org` that began `days_ago` days before now, with records (IP, tens of messages,
// aligned).
std::string dated_report(std::string_view org, std::string_view id, int days_ago,
                         std::initializer_list<std::tuple<const char*, int, bool>> records) {
    const std::int64_t begin =
        (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() /
             86400 - days_ago) * 86400;
    std::ostringstream x;
    x << "<feedback><report_metadata><org_name>" << org << "</org_name><email>d@" << org << "</email><report_id>"
      << id << "</report_id><date_range><begin>" << begin << "</begin><end>" << begin + 86399
      << "</end></date_range></report_metadata><policy_published><domain>example.com</domain><p>none</p>"
         "</policy_published>";
    for (const auto& [ip, n, aligned] : records)
        x << "<record><row><source_ip>" << ip << "</source_ip><count>" << n * 10
          << "</count><policy_evaluated><disposition>none</disposition></policy_evaluated></row><identifiers>"
             "<header_from>example.com</header_from></identifiers><auth_results><dkim><domain>"
          << (aligned ? "example.com" : "other.example") << "</domain><result>pass</result></dkim></auth_results>"
          << "</record>";
    x << "</feedback>\n";
    return x.str();
}

TEST_P(StoreKinds, TheChangesAreThoseOfTheRecordsWhateverTheStore) {
    // Passing and failing messages of one source on one day, from one report and from two, in the window and
    // before it: what the store sums must say what the records say.
    TempDir d;
    write(d.path / "a.xml", dated_report("a.example", "old", 60, {{"192.0.2.3", 4, true}, {"192.0.2.3", 2, false}}));
    write(d.path / "b.xml", dated_report("a.example", "earlier", 20,
                                         {{"192.0.2.1", 10, true}, {"192.0.2.1", 5, false}, {"192.0.2.3", 1, true}}));
    write(d.path / "c.xml", dated_report("a.example", "recent", 2,
                                         {{"192.0.2.1", 2, true}, {"192.0.2.1", 8, false}, {"192.0.2.2", 4, true},
                                          {"192.0.2.2", 3, false}, {"192.0.2.2", 1, true}, {"192.0.2.5", 2, true},
                                          {"192.0.2.5", 1, false}}));
    write(d.path / "d.xml", dated_report("b.example", "recent", 2, {{"192.0.2.2", 1, false}, {"192.0.2.4", 6, false}}));
    write(d.path / "e.xml", dated_report("c.example", "recent", 1, {{"192.0.2.4", 6, true}}));

    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const ChangeThresholds limits;
    auto changes_of = [&](CollectedFacts facts) {
        ChangeInput in;
        in.reports = std::move(facts.reports);
        in.sources = std::move(facts.sources);
        in.window_end = now;
        // Each IP a sender of its own, so that a source that one report alone tells of is said so.
        for (const SourceDay& src : in.sources) in.sender_of.emplace(src.ip, src.ip);
        std::vector<std::string> texts;
        for (const Change& c : find_changes(in, limits)) texts.push_back(c.text);
        return texts;
    };
    CollectedFacts from_records;
    std::ostringstream lines;
    collect_facts(from_records, load_folder(d.path, std::nullopt, lines).records);
    const std::vector<std::string> expected = changes_of(std::move(from_records));
    ASSERT_GE(expected.size(), 2u);  // a new source and a fall at least

    auto store = backend().open();
    import_folder(*store, d.path);
    FigureWants wants;
    const std::int64_t last_day = now / 86400;
    wants.facts = FactsWindow{first_compared_day(last_day, limits), last_day};
    EXPECT_EQ(expected, changes_of(store->figures({}, wants).facts));
}

// ---- PostgreSQL only ----

class PgStore : public ::testing::Test {
protected:
    void SetUp() override {
        backend_ = std::make_unique<Backend>(Kind::postgresql);
        if (!backend_->why_not().empty()) GTEST_SKIP() << backend_->why_not();
    }
    std::unique_ptr<Backend> backend_;
};

std::string open_error(const std::string& dest) {
    try {
        open_store(dest);
    } catch (const StoreError& e) {
        return e.what();
    }
    return "<opened>";
}

TEST_F(PgStore, PasswordsInTheUrlAreRefusedUnseen) {
    const std::string url = backend_->dest();
    const std::string with_password = "postgresql://vk:Hunter22@" + url.substr(url.find('@') + 1);
    for (const std::string& dest :
         {with_password, url + "?password=Hunter22", url + "?sslmode=disable&sslpassword=Hunter22"}) {
        const std::string error = open_error(dest);
        EXPECT_EQ("A store URL must not hold a password: give it in PGPASSWORD or ~/.pgpass", error) << dest;
    }
}

TEST_F(PgStore, UnreachableServerIsOneClearLine) {
    const std::string error = open_error("postgresql://vk@127.0.0.1:9/vk?connect_timeout=3");
    EXPECT_TRUE(error.starts_with("Cannot open the store postgresql://vk@127.0.0.1:9/vk?connect_timeout=3: "))
        << error;
    EXPECT_NE(std::string::npos, error.find("Connection refused")) << error;
    EXPECT_EQ(std::string::npos, error.find('\n')) << error;
}

TEST_F(PgStore, NewerOrForeignDatabasesAreLeftAlone) {
    PgServer& s = server();
    open_store(backend_->dest());
    ASSERT_TRUE(s.psql("UPDATE velmorakist_schema SET version = 9", backend_->db()));
    EXPECT_EQ("The store " + backend_->dest() +
                  " was written by a newer VelmoraKIST (schema 9; this version reads up to 2); it was left unchanged",
              open_error(backend_->dest()));
    EXPECT_EQ("9\n", s.query("SELECT version FROM velmorakist_schema", backend_->db()));

    // A database of another program that happens to have a table of the same name.
    const std::string name = "foreign" + backend_->db();
    const std::string other = s.create_database(name);
    ASSERT_TRUE(s.psql("CREATE TABLE reports (id int)", name));
    EXPECT_EQ("Not a VelmoraKIST store: " + other + " already holds a table named 'reports'", open_error(other));
    EXPECT_EQ("f\n", s.query("SELECT to_regclass('texts') IS NOT NULL", name));
}

TEST_F(PgStore, LongTextsAreStoredWhole) {
    // A B-tree entry holds about 2.7 kB; keys are hashed so that a long text from a report still goes in.
    TempDir d;
    const std::string long_org(10000, 'o');
    const std::string long_id(5000, 'i');
    write(d.path / "1.xml", report_xml(long_org, long_id, "1704067200"));
    auto store = open_store(backend_->dest());
    EXPECT_EQ(1u, import_folder(*store, d.path));
    EXPECT_EQ(0u, import_folder(*store, d.path));
    EXPECT_TRUE(same_records(expected_after({d.path}), replay_all(*store)));
}

TEST_F(PgStore, FirstRunsAtOnceCreateTheTablesOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            try {
                open_store(backend_->dest());
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                ++failures;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ("1\n", server().query("SELECT count(*) FROM velmorakist_schema", backend_->db()));
}

TEST_F(PgStore, TwoImportersOnOverlappingFoldersStoreEachReportOnce) {
    // Many small reports sharing texts (IPs, domains) in both folders, so the importers meet on the same rows.
    TempDir d;
    for (int i = 0; i < 120; ++i) {
        const std::string xml = report_xml("org" + std::to_string(i % 7) + ".example", "id" + std::to_string(i),
                                           std::to_string(1704067200 + 86400 * (i % 30)),
                                           "192.0.2." + std::to_string(i % 50), i + 1);
        // The middle third is in both folders; the folders are read in opposite orders.
        const fs::path name = std::to_string(i < 80 ? i : 1000 - i) + ".xml";
        write(d.path / (i < 80 ? "a" : "b") / name, xml);
        if (i >= 40 && i < 80) write(d.path / "b" / (std::to_string(1000 - i) + ".xml"), xml);
    }
    std::atomic<std::size_t> added{0};
    auto importer = [&](const fs::path& folder) {
        try {
            auto store = open_store(backend_->dest());
            added += import_folder(*store, folder);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    };
    std::thread a(importer, d.path / "a"), b(importer, d.path / "b");
    a.join();
    b.join();
    EXPECT_EQ(120u, added.load());
    auto store = open_store(backend_->dest());
    EXPECT_EQ(120u, store->report_count());
    // Which importer stored a shared report first decides only the file name it is shown with.
    std::vector<std::string> got = replay_all(*store), want = expected_after({d.path / "a", d.path / "b"});
    for (auto* list : {&got, &want})
        for (std::string& r : *list) r.erase(0, r.find('|'));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(same_records(want, got));
    EXPECT_EQ("0\n", server().query("SELECT count(*) FROM (SELECT text FROM texts GROUP BY text HAVING count(*) > 1) x",
                                    backend_->db()));
}

TEST_F(PgStore, TheSameReportsInOppositeOrdersNeverDeadlock) {
    // Two importers each store the same 40 reports in one transaction, one of them in reverse order: inserted in
    // that order, each would hold rows the other waits for. In key order they never wait in a circle, so the
    // server never has to break a deadlock. The texts are all stored by the first round, so that from then on
    // the importers meet on the reports alone.
    auto make = [](int round) {
        std::vector<LoadedReport> reports;
        for (int i = 0; i < 40; ++i) {
            const std::string n = std::to_string(i);
            LoadedReport r;
            r.label = std::string("r").append(n).append(".xml");
            std::ostringstream lines, org, id, ip;
            org << "org" << i % 5 << ".example";
            id << "id" << round << '-' << i;
            ip << "198.51.100." << i;
            r.records = parse_xml(report_xml(org.str(), id.str(), "1704067200", ip.str()), r.label, lines);
            reports.push_back(std::move(r));
        }
        return reports;
    };
    for (int round = 0; round < 6; ++round) {
        std::vector<LoadedReport> forward = make(round), backward = make(round);
        std::reverse(backward.begin(), backward.end());
        std::atomic<std::size_t> added{0};
        std::barrier start(2);
        auto importer = [&](const std::vector<LoadedReport>& reports, int uid) {
            try {
                auto store = open_store(backend_->dest());
                start.arrive_and_wait();
                added += store->import(MessageSource{{"imap.example:993", "u", "INBOX", 1}, static_cast<std::uint64_t>(uid)},
                                       reports);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        };
        std::thread a(importer, std::cref(forward), 1), b(importer, std::cref(backward), 2);
        a.join();
        b.join();
        EXPECT_EQ(40u, added.load()) << "round " << round;
    }
    EXPECT_EQ(240u, open_store(backend_->dest())->report_count());
    EXPECT_EQ(std::string::npos, server().server_log().find("deadlock detected")) << server().server_log();
}

}  // namespace
}  // namespace vk
