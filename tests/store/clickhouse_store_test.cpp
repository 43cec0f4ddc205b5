// The ClickHouse store's own cases: its URL, the two-shard cluster, copies that meet on one shard, exact figures
// before merges, a node that does not answer or answers without end, hostile reports, and what is never shown.
#include "store/clickhouse_store.h"
#include "store/store.h"

#include "store/clickhouse_server.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <tuple>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ingest/report_files.h"
#include "server_tools.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vk {
namespace {

namespace fs = std::filesystem;
using vk::testing::ClickHouseCluster;
using vk::testing::TempDir;

TEST(ClickHouseUrl, PartsAreReadAndBadFormsRefused) {
    // One URL carries one user, database and option set for all its nodes, while each node has its
    // own host and port. The bracketed IPv6 host loses its brackets, and a node without a port
    // gets 8123, here even with secure=1.
    const ClickHouseUrl u = parse_clickhouse_url("clickhouse://ops@ch1:9123,[::1],ch3:8124/dmarc?cluster=fleet&secure=1");
    EXPECT_EQ("ops", u.user);
    ASSERT_EQ(3u, u.nodes.size());
    EXPECT_EQ("ch1", u.nodes[0].host);
    EXPECT_EQ(9123, u.nodes[0].port);
    EXPECT_EQ("::1", u.nodes[1].host);
    EXPECT_EQ(8123, u.nodes[1].port);
    EXPECT_EQ(8124, u.nodes[2].port);
    EXPECT_EQ("dmarc", u.database);
    EXPECT_EQ("fleet", u.cluster);
    EXPECT_TRUE(u.secure);
    const ClickHouseUrl plain = parse_clickhouse_url("clickhouse://127.0.0.1/db");
    EXPECT_EQ("default", plain.user);
    EXPECT_FALSE(plain.secure);
    EXPECT_TRUE(plain.cluster.empty());

    // The `why` text is only a fragment looked for in the message, so the wording around it can
    // change without breaking the test.
    struct Bad {
        const char* url;
        const char* why;
    };
    // Each form breaks one rule. Ports 0 and 99999 lie outside 1 to 65535, `8x` has a letter after
    // a digit, and `h,` leaves a second node with no name.
    const Bad bad[] = {
        {"clickhouse://u:pw@h/db", "must not hold a password"},
        {"clickhouse://h", "names its database"},
        {"clickhouse://h/", "names its database"},
        {"clickhouse://h:0/db", "port"},
        {"clickhouse://h:99999/db", "port"},
        {"clickhouse://h:8x/db", "port"},
        {"clickhouse://h,/db", "empty host"},
        {"clickhouse://[::1/db", "unclosed"},
        {"clickhouse://h/db;DROP", "database name"},
        {"clickhouse://h/db?cluster=a%20b", "cluster name"},
        {"clickhouse://h/db?user=x", "unknown option"},
    };
    // A URL that parses is recorded by ADD_FAILURE and the loop goes on to the next one. An
    // exception of another type than StoreError is not caught here and fails the test.
    for (const Bad& b : bad) {
        try {
            parse_clickhouse_url(b.url);
            ADD_FAILURE() << b.url;
        } catch (const StoreError& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(b.why)) << b.url << ": " << e.what();
            // The first form holds `u:pw@h`, so finding `pw@` would mean that the refusal had
            // echoed the password with the URL.
            EXPECT_EQ(std::string::npos, std::string(e.what()).find("pw@")) << e.what();
        }
    }
}

TEST(ClickHouseUrl, APasswordGoesInTheClearOnlyToThisMachineOrWhenTold) {
    struct Case {
        const char* url;
        bool has_password;
        bool refused;
    };
    const Case cases[] = {
        {"clickhouse://vk@db.example.net/d", true, true},
        {"clickhouse://vk@127.0.0.1:9,db.example.net/d", true, true},  // any node beyond this machine
        {"clickhouse://vk@[2001:db8::1]/d", true, true},
        {"clickhouse://vk@128.0.0.1/d", true, true},
        {"clickhouse://vk@db.example.net/d?insecure=1", true, false},
        {"clickhouse://vk@db.example.net/d?secure=1", true, false},
        {"clickhouse://vk@db.example.net/d", false, false},  // no password, nothing to show
        {"clickhouse://vk@127.0.0.1,127.8.9.10,localhost,LocalHost,[::1]/d", true, false},
    };
    for (const Case& c : cases) {
        // Parsing stands outside the try because all of these URLs are well formed: the refusal
        // has to come from check_password_transport, which also needs to know whether a password
        // is set.
        const ClickHouseUrl u = parse_clickhouse_url(c.url);
        try {
            check_password_transport(u, c.has_password, c.url);
            EXPECT_FALSE(c.refused) << c.url;
        } catch (const StoreError& e) {
            EXPECT_TRUE(c.refused) << c.url << ": " << e.what();
            // The refusal has to name the option that lifts it, so that a user on a network of
            // their own can go on.
            EXPECT_NE(std::string::npos, std::string(e.what()).find("insecure=1")) << e.what();
        }
    }
    // Through open_store, with the password in its variable: one line that never shows it, before any traffic.
    const char* old = std::getenv("VELMORAKIST_CLICKHOUSE_PASSWORD");
    // The value is copied because setenv may invalidate the pointer that getenv gave. After that,
    // `old` serves only to tell whether the variable was set at all.
    const std::string kept = old ? old : "";
    ::setenv("VELMORAKIST_CLICKHOUSE_PASSWORD", "s3cret-pw-77", 1);
    try {
        open_store("clickhouse://vk@db.example.net/d");
        ADD_FAILURE();
    } catch (const StoreError& e) {
        const std::string what = e.what();
        EXPECT_EQ(std::string::npos, what.find("s3cret-pw-77")) << what;
        EXPECT_NE(std::string::npos, what.find("in the clear over http:// to db.example.net")) << what;
    }
    // The variable belongs to the whole process, and later tests open stores with it. One that was
    // not set is removed again, since an empty value is not the same as none.
    if (old) ::setenv("VELMORAKIST_CLICKHOUSE_PASSWORD", kept.c_str(), 1);
    else ::unsetenv("VELMORAKIST_CLICKHOUSE_PASSWORD");
}

/// A node on 127.0.0.1 that answers GET /ping as ClickHouse does and every other request as `mode` says: `stall`
/// holds the connection and sends nothing; `endless` sends a chunked answer that never ends.
class HostileNode {
public:
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back. `port` is set before the thread starts, and stays 0 if bind or listen fails,
    // which the test checks before it uses the node.
    explicit HostileNode(std::string mode) : mode_(std::move(mode)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) return;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters. `done_` comes first so that the sending loops end, then the shutdown
    // wakes the blocked accept. `thread_` is joined before `clients_` because serve() adds to that
    // vector until it returns. A stalled connection waits in recv and ends when its peer closes,
    // so the store must have let go of it by then.
    ~HostileNode() {
        done_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (std::thread& t : clients_) t.join();
    }
    int port = 0;

private:
    // Each connection gets its own thread, so one that is being held does not keep the node from
    // answering the next. A failing accept, as after the shutdown in the destructor, ends the
    // loop.
    void serve() {
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            clients_.emplace_back([this, c] { answer(c); });
        }
    }
    // One read is made, and the start of what it brought picks the branch. A failed or empty read
    // gives an empty `head`, which is treated by `mode_` like any other request.
    void answer(int c) {
        char buf[65536];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        const std::string head(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        // send may take only part of the data, so the rest is sent again until nothing is left.
        // MSG_NOSIGNAL turns a closed peer into an error return, where SIGPIPE would end the whole
        // test process; the false result then stops the endless answer.
        auto send_all = [c](std::string_view s) {
            while (!s.empty()) {
                const ssize_t w = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
                if (w <= 0) return false;
                s.remove_prefix(static_cast<std::size_t>(w));
            }
            return true;
        };
        // The ping is answered properly in both modes, so the node passes for a live one and the
        // trouble starts only with the request after it. The length 4 is `Ok.` and its newline.
        if (head.starts_with("GET /ping")) {
            send_all("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nOk.\n");
        } else if (mode_ == "endless") {
            send_all("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
            // The size line is in hex: 10000 is 65,536 bytes, the same as 0x10000. The zero-size
            // chunk that would end the body is not sent. 1,024 chunks make exactly 64 MiB, so the
            // next one passes the limit.
            const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
            while (!done_ && send_all(chunk)) {
            }
        } else {
            // Whatever else the client sends is read and dropped without a reply, until it closes
            // the connection. That is how a stalled node lets its thread end.
            while (!done_ && ::recv(c, buf, sizeof buf, 0) > 0) {
            }
        }
        ::close(c);
    }
    std::string mode_;
    int fd_ = -1;
    // Atomic because the destructor sets it while the client threads read it.
    std::atomic<bool> done_{false};
    std::thread thread_;
    std::vector<std::thread> clients_;
};

// The stall case waits out the real limit, so this test takes at least 30 seconds.
TEST(ClickHouseNode, OneThatStallsOrAnswersWithoutEndIsOneClearLine) {
    struct Case {
        const char* mode;
        const char* line;
    };
    const Case cases[] = {
        {"stall", "did not answer within 30 s"},
        {"endless", "sent an answer larger than 64 MiB"},
    };
    for (const Case& c : cases) {
        HostileNode node(c.mode);
        ASSERT_NE(0, node.port);
        const std::string where = "127.0.0.1:" + std::to_string(node.port);
        try {
            open_store("clickhouse://vk@" + where + "/d");
            ADD_FAILURE() << c.mode;
        } catch (const StoreError& e) {
            const std::string what = e.what();
            // The line must name the node by host and port, since with several nodes listed the
            // user has to know which one failed.
            EXPECT_NE(std::string::npos, what.find("ClickHouse node " + where + " " + c.line)) << what;
            EXPECT_EQ(std::string::npos, what.find('\n')) << what;
        }
    }
}

// The dates are the first and last second of 2024-01-01 UTC. As the record is written twice, a
// report holds twice `count` messages: a count of 3 gives 2 records and 6 messages, which the
// totals in the tests below build on.
std::string report_xml(std::string_view org, std::string_view id, std::string_view ip, int count) {
    std::ostringstream x;
    x << "<?xml version=\"1.0\"?>\n<feedback><report_metadata><org_name>" << org << "</org_name><email>d@x</email>"
      << "<report_id>" << id << "</report_id><date_range><begin>1704067200</begin><end>1704153599</end>"
      << "</date_range></report_metadata><policy_published><domain>example.com</domain><p>reject</p>"
      << "</policy_published>";
    // Two identical records: both are real and both count.
    for (int i = 0; i < 2; ++i)
        x << "<record><row><source_ip>" << ip << "</source_ip><count>" << count
          << "</count><policy_evaluated><disposition>none</disposition><dkim>pass</dkim><spf>pass</spf>"
             "</policy_evaluated></row><identifiers><header_from>example.com</header_from></identifiers>"
             "<auth_results><spf><domain>example.com</domain><result>pass</result></spf></auth_results></record>";
    x << "</feedback>\n";
    return x.str();
}

class ClickHouseStore : public ::testing::Test {
protected:
    // Skipping here also skips the test's body. The servers are shared by all tests, so each test
    // takes a database name of its own and sees no rows of another.
    void SetUp() override {
        if (!cluster().why_not.empty()) GTEST_SKIP() << cluster().why_not;
        static int n = 0;
        db_ = "chonly" + std::to_string(++n);
    }
    static ClickHouseCluster& cluster() { return vk::testing::shared_clickhouse(); }
    // The stream is a temporary, so the file is flushed and closed at the end of that statement,
    // before read_reports opens it. The result is the number of reports that were new to the
    // store.
    std::size_t import_file(Store& store, const std::string& name, const std::string& text) {
        const fs::path p = dir_.path / name;
        std::ofstream(p, std::ios::binary) << text;
        FileReports file = read_reports(p);
        return store.import(file.source, file.reports);
    }
    // Adds up the messages record by record from a replay without limits, as a check on the
    // engine's own totals from figures().
    std::int64_t sum_counts(Store& store) {
        std::int64_t sum = 0;
        store.replay({}, [&](std::vector<ReportRecord>& rs) {
            for (const ReportRecord& r : rs) sum += r.count;
        });
        return sum;
    }
    // Counts the rows a table holds on one node, copies not yet merged included. The answer is the
    // server's text with its newline, such as `1\n`.
    std::string rows_on(std::size_t node, const std::string& table) {
        return cluster().query(node, "SELECT count() FROM " + db_ + "." + table);
    }
    TempDir dir_;
    std::string db_;
};

TEST_F(ClickHouseStore, CopiesMeetOnOneShardAndCountOnceBeforeAnyMerge) {
    auto store = open_store(cluster().url(db_));
    // Reports spread over both shards; every report is met twice, by two stores as two racing importers would.
    auto racing = open_store(cluster().url(db_));
    std::size_t added = 0;
    for (int i = 0; i < 20; ++i) {
        const std::string xml = report_xml("Org" + std::to_string(i % 3) + ".example", "id" + std::to_string(i),
                                           "192.0.2." + std::to_string(i + 1), 5);
        const std::string n = std::to_string(i);
        // Only the first store's additions are counted. The second one writes the same text under
        // another file name, so the copy is the same report from a different file.
        added += import_file(*store, std::string("a").append(n).append(".xml"), xml);
        import_file(*racing, std::string("b").append(n).append(".xml"), xml);
    }
    racing.reset();
    EXPECT_EQ(20u, added);
    EXPECT_EQ(20u, store->report_count());
    // Identical records inside one report both count: 20 reports x 2 records x 5 messages, in a replay and in
    // the engine's own figures alike.
    EXPECT_EQ(200, sum_counts(*store));
    auto engine = [&store] {
        const RunFigures f = store->figures({}, {});
        return std::tuple{f.aggregate.totals.messages, f.record_count, f.report_count,
                          f.aggregate.by_ip.size()};
    };
    const auto expected = std::tuple{std::int64_t{200}, std::size_t{40}, std::size_t{20}, std::size_t{20}};
    EXPECT_EQ(expected, engine());
    const std::string on0 = rows_on(0, "reports_local"), on1 = rows_on(1, "reports_local");
    EXPECT_NE("0\n", on0);
    EXPECT_NE("0\n", on1);
    // Each copy went where the first did: the shards' distinct keys add up to the reports.
    const std::string distinct = "SELECT count() FROM (SELECT 1 FROM " + db_ + ".reports_local GROUP BY org_key, report_id, digest)";
    // A report with a copy on each shard would be one distinct key on both and push the sum above
    // 20.
    EXPECT_EQ(20, std::atoi(cluster().query(0, distinct).c_str()) + std::atoi(cluster().query(1, distinct).c_str()));
    // Nothing merged the copies yet, and the figures are exact anyway; after a merge they stay the same.
    EXPECT_EQ(40, std::atoi(on0.c_str()) + std::atoi(on1.c_str()));
    // The merge is forced on each node's local tables, where the rows are. The query helper gives
    // `<error>` when a statement fails, so a merge that did not run cannot pass unseen.
    for (std::size_t n = 0; n < 2; ++n)
        for (const char* t : {"reports_local", "records_local"})
            EXPECT_NE("<error>", cluster().query(n, "OPTIMIZE TABLE " + db_ + "." + t + " FINAL"));
    EXPECT_EQ(20u, store->report_count());
    EXPECT_EQ(200, sum_counts(*store));
    EXPECT_EQ(expected, engine());
}

TEST_F(ClickHouseStore, ThousandsOfSmallReportsInOneImportGoInSeveralQueries) {
    // Their keys, named in one query, would pass the server's default query size (256 KiB).
    std::vector<LoadedReport> all;
    // The ids alone come to 2,500 x 150 = 375,000 bytes before their numbers are added, well over
    // the 262,144 bytes of the default limit.
    const std::string long_id(150, 'i');
    for (int i = 0; i < 2500; ++i) {
        const fs::path p = dir_.path / std::string("s").append(std::to_string(i)).append(".xml");
        std::ofstream(p, std::ios::binary) << report_xml("org.example", long_id + std::to_string(i), "192.0.2.9", 1);
        FileReports file = read_reports(p);
        for (LoadedReport& r : file.reports) all.push_back(std::move(r));
    }
    auto store = open_store(cluster().url(db_));
    EXPECT_EQ(2500u, store->import(FileSource{"/many", 1, 1}, all));
    // The same reports under another source name: all 2,500 keys are looked up again and none is
    // new. The total stays at 2,500 x 2 records x 1 message.
    EXPECT_EQ(0u, store->import(FileSource{"/many-again", 1, 1}, all));
    EXPECT_EQ(2500u, store->report_count());
    EXPECT_EQ(5000, sum_counts(*store));
}

/// A report as the loader hands it on, made here so that its texts can be of any length: `records` records whose
/// envelope From is `text` (which the caller keeps alive).
LoadedReport made_report(const std::string& id, std::size_t records, std::string_view text) {
    // All records of the report share this one ReportMeta, so a huge id is held once and not once
    // per record.
    auto meta = std::make_shared<ReportMeta>();
    meta->reporting_org = "big.example";
    meta->report_id = id;
    meta->published_domain = "example.com";
    meta->date_begin = "2024-01-01";
    meta->date_end = "2024-01-01";
    LoadedReport r;
    r.label = "made.xml";
    for (std::size_t i = 0; i < records; ++i) {
        ReportRecord rec;
        rec.report = meta;
        rec.source_ip = "192.0.2.77";
        rec.header_from = "example.com";
        rec.envelope_from = text;
        rec.count = 1;
        r.records.push_back(rec);
    }
    return r;
}

TEST_F(ClickHouseStore, AReportIdOfManyMegabytesIsStoredAndLaterImportsGoOn) {
    // Its key would not fit in a query text of the server's size; it travels in the request's body.
    const std::string id(17 << 20, 'i');
    {
        auto store = open_store(cluster().url(db_));
        const std::vector<LoadedReport> big{made_report(id, 3, "example.com")};
        EXPECT_EQ(1u, store->import(FileSource{"/big.xml", 1, 1}, big));
        EXPECT_EQ(0u, store->import(FileSource{"/big-again.xml", 1, 1}, big));
        EXPECT_EQ(1u, import_file(*store, "after.xml", report_xml("a.example", "r1", "192.0.2.1", 3)));
        EXPECT_EQ(2u, store->report_count());
    }
    // A later run reads and adds as before.
    auto later = open_store(cluster().url(db_));
    EXPECT_EQ(1u, import_file(*later, "next.xml", report_xml("a.example", "r2", "192.0.2.2", 4)));
    EXPECT_EQ(3u, later->report_count());
    // Three made records of one message each, then two records of 3 and two of 4.
    EXPECT_EQ(3 + 6 + 8, later->figures({}, {}).aggregate.totals.messages);
}

TEST_F(ClickHouseStore, ASourceTheServerRefusesFailsAloneAndStaysUnread) {
    // vk_small's server refuses an insert of some 50 MB of records, not a small one. About 62 MB is kept with
    // the small files and refused in their batch; about 80 MB is sent in pieces while its file is read, and
    // refused there.
    for (const std::size_t records : {3100u, 4000u}) {
        SCOPED_TRACE(records);
        // Each pass needs an empty database: the name grows by one letter, so the second pass does
        // not meet the reports of the first.
        db_ += "x";
        const std::string url = "clickhouse://vk_small@127.0.0.1:" + std::to_string(cluster().nodes[0].http_port) + "/" + db_;
        // Each made record refers to this text, so it is declared outside the block and outlives
        // them. At 20,000 bytes, 3,100 records make 62 MB and 4,000 make 80 MB.
        const std::string text(20000, 'e');
        std::vector<std::pair<std::string, std::size_t>> told;
        {
            auto store = open_store(url);
            store->tell_refused([&](const std::string& line, std::size_t n) { told.emplace_back(line, n); });
            EXPECT_EQ(1u, import_file(*store, "a.xml", report_xml("a.example", "r1", "192.0.2.1", 3)));
            const std::vector<LoadedReport> big{made_report("huge", records, text)};
            // The result is not checked, because a refusal is told through the callback and may
            // come only when the batch is sent, at the latest in flush().
            store->import(FileSource{"/hostile/big.xml", 1, 1}, big);
            EXPECT_EQ(1u, import_file(*store, "b.xml", report_xml("a.example", "r2", "192.0.2.2", 4)));
            store->flush();
            ASSERT_EQ(1u, told.size());
            EXPECT_NE(std::string::npos, told[0].first.find("/hostile/big.xml: not stored, the store refused its "
                                                            "reports"))
                << told[0].first;
            EXPECT_NE(std::string::npos, told[0].first.find("Memory limit")) << told[0].first;
            EXPECT_EQ(std::string::npos, told[0].first.find('\n')) << told[0].first;
            EXPECT_EQ(2u, store->report_count());
            // A refused file must not be marked as read, or later runs would skip it and its
            // reports would be lost without a word. The small file next to it is marked.
            EXPECT_FALSE(store->file_read(FileSource{"/hostile/big.xml", 1, 1}));
            EXPECT_TRUE(store->file_read(std::get<FileSource>(read_reports(dir_.path / "b.xml").source)));
        }
        // The next run knows the same, and stores what comes next.
        auto later = open_store(url);
        EXPECT_FALSE(later->file_read(FileSource{"/hostile/big.xml", 1, 1}));
        EXPECT_TRUE(later->file_read(std::get<FileSource>(read_reports(dir_.path / "a.xml").source)));
        EXPECT_EQ(1u, import_file(*later, "c.xml", report_xml("a.example", "r3", "192.0.2.3", 5)));
        // Only the three small files count, 24 messages in all. A part of the refused report left
        // behind would show here as extra messages.
        EXPECT_EQ((3 + 4 + 5) * 2, later->figures({}, {}).aggregate.totals.messages);
    }
}

TEST_F(ClickHouseStore, WorkGoesToTheFirstNodeThatAnswers) {
    // Once the store exists, a node that is down may come first in the list; the store works through the next.
    open_store(cluster().url(db_));
    // Port 9 on this machine stands for the node that is down, so the first connection fails and
    // the cluster's own hosts come after it.
    const std::string url = "clickhouse://vk@127.0.0.1:9," + cluster().hosts() + "/" + db_ + "?cluster=vk_two";
    auto store = open_store(url);
    EXPECT_EQ(1u, import_file(*store, "r.xml", report_xml("a.example", "r1", "192.0.2.1", 3)));
    EXPECT_EQ(1u, store->report_count());
    // No node answering is one clear error.
    try {
        open_store("clickhouse://vk@127.0.0.1:9/" + db_);
        ADD_FAILURE();
    } catch (const StoreError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("no listed ClickHouse node answers")) << e.what();
    }
}

TEST_F(ClickHouseStore, AStopEndsAQueryInFlightAsACancelledRun) {
    auto store = open_store(cluster().url(db_));
    import_file(*store, "r.xml", report_xml("a.example", "r1", "192.0.2.1", 3));
    std::atomic<bool> stop{false};
    store->watch_cancel(&stop);
    FigureWants everything;
    everything.per_domain = true;
    everything.facts = FactsWindow{0, 100000};
    // Taken while the flag is still false, which shows that a watched store works as usual: 2
    // records of 3 messages. The object is kept because its `domains` call runs later, under the
    // stop.
    RunFigures figures = store->figures({}, everything);
    EXPECT_EQ(6, figures.aggregate.totals.messages);
    stop = true;
    // A stopped run has to throw and not return figures, since a partial result could be taken for
    // a complete one.
    EXPECT_THROW(store->figures({}, {}), RunCancelled);
    EXPECT_THROW(store->figures({}, everything), RunCancelled);
    // A domain's figures are asked for once the lookups are done: a stop before then ends them too.
    EXPECT_THROW(figures.domains([](DomainFigures&) {}), RunCancelled);
}

TEST_F(ClickHouseStore, TablesThatExistAreLeftAloneAndNewerStoresRefused) {
    open_store(cluster().url(db_));
    // The table's own definition is compared as text, so a second open that altered or rebuilt it
    // differently would show.
    const std::string before = cluster().query(0, "SHOW CREATE TABLE " + db_ + ".reports_local");
    open_store(cluster().url(db_));
    EXPECT_EQ(before, cluster().query(0, "SHOW CREATE TABLE " + db_ + ".reports_local"));
    // A store of a newer version is refused and not changed.
    ASSERT_NE("<error>", cluster().query(0, "INSERT INTO " + db_ + ".velmorakist_schema VALUES (9)"));
    try {
        open_store(cluster().url(db_));
        ADD_FAILURE();
    } catch (const StoreError& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("newer VelmoraKIST")) << e.what();
    }
    // Version 2 is the row of the first open and 9 the one put in by hand. The refused open
    // neither added a row nor took one away.
    EXPECT_EQ("2\n9\n", cluster().query(0, "SELECT version FROM " + db_ + ".velmorakist_schema ORDER BY version"));
}

TEST_F(ClickHouseStore, OneNodeWithoutClusterHoldsPlainTables) {
    auto store = open_store(cluster().url(db_, false));
    EXPECT_EQ(1u, import_file(*store, "r.xml", report_xml("a.example", "r1", "192.0.2.1", 3)));
    EXPECT_EQ(6, sum_counts(*store));
    // Without a cluster the rows lie in `reports` itself, not in a `reports_local` behind a
    // Distributed table, and the next check finds no table of that engine.
    EXPECT_EQ("1\n", rows_on(0, "reports"));
    EXPECT_EQ("0\n", cluster().query(0, "SELECT count() FROM system.tables WHERE database = '" + db_ +
                                            "' AND engine = 'Distributed'"));
}

TEST_F(ClickHouseStore, AWrongPasswordIsOneLineThatNeverShowsIt) {
    // The good password is put back at the end, since the other tests in this process open the
    // shared servers with the same variable.
    const std::string good = cluster().password;
    const std::string url = cluster().url(db_);
    ::setenv("VELMORAKIST_CLICKHOUSE_PASSWORD", "not-the-password-42", 1);
    try {
        open_store(url);
        ADD_FAILURE();
    } catch (const StoreError& e) {
        const std::string what = e.what();
        EXPECT_EQ(std::string::npos, what.find("not-the-password-42")) << what;
        EXPECT_EQ(std::string::npos, what.find('\n')) << what;
        // The message shows the URL, which holds the user but no password, and then the reason, so
        // that the user can tell a wrong password from a node that is down.
        EXPECT_NE(std::string::npos, what.find("Cannot open the store clickhouse://vk@")) << what;
        EXPECT_NE(std::string::npos, what.find("Wrong password for user vk")) << what;
    }
    ::setenv("VELMORAKIST_CLICKHOUSE_PASSWORD", good.c_str(), 1);
}

}  // namespace
}  // namespace vk
