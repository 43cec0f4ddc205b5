// The ClickHouse store's own cases: its URL, the two-shard cluster, copies that meet on one shard, exact figures
// before merges, a node that does not answer, and what is never shown.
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

namespace vk {
namespace {

namespace fs = std::filesystem;
using vk::testing::ClickHouseCluster;
using vk::testing::TempDir;

TEST(ClickHouseUrl, PartsAreReadAndBadFormsRefused) {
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

    struct Bad {
        const char* url;
        const char* why;
    };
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
    for (const Bad& b : bad) {
        try {
            parse_clickhouse_url(b.url);
            ADD_FAILURE() << b.url;
        } catch (const StoreError& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(b.why)) << b.url << ": " << e.what();
            EXPECT_EQ(std::string::npos, std::string(e.what()).find("pw@")) << e.what();
        }
    }
}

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
    void SetUp() override {
        if (!cluster().why_not.empty()) GTEST_SKIP() << cluster().why_not;
        static int n = 0;
        db_ = "chonly" + std::to_string(++n);
    }
    static ClickHouseCluster& cluster() { return vk::testing::shared_clickhouse(); }
    std::size_t import_file(Store& store, const std::string& name, const std::string& text) {
        const fs::path p = dir_.path / name;
        std::ofstream(p, std::ios::binary) << text;
        FileReports file = read_reports(p);
        return store.import(file.source, file.reports);
    }
    std::int64_t sum_counts(Store& store) {
        std::int64_t sum = 0;
        store.replay({}, [&](std::vector<ReportRecord>& rs) {
            for (const ReportRecord& r : rs) sum += r.count;
        });
        return sum;
    }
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
        const StoreFigures f = store->figures({});
        return std::tuple{f.aggregate.totals.messages, f.counts.record_count, f.counts.report_count,
                          f.aggregate.by_ip.size()};
    };
    const auto expected = std::tuple{std::int64_t{200}, std::size_t{40}, std::size_t{20}, std::size_t{20}};
    EXPECT_EQ(expected, engine());
    const std::string on0 = rows_on(0, "reports_local"), on1 = rows_on(1, "reports_local");
    EXPECT_NE("0\n", on0);
    EXPECT_NE("0\n", on1);
    // Each copy went where the first did: the shards' distinct keys add up to the reports.
    const std::string distinct = "SELECT count() FROM (SELECT 1 FROM " + db_ + ".reports_local GROUP BY org_key, report_id, digest)";
    EXPECT_EQ(20, std::atoi(cluster().query(0, distinct).c_str()) + std::atoi(cluster().query(1, distinct).c_str()));
    // Nothing merged the copies yet, and the figures are exact anyway; after a merge they stay the same.
    EXPECT_EQ(40, std::atoi(on0.c_str()) + std::atoi(on1.c_str()));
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
    const std::string long_id(150, 'i');
    for (int i = 0; i < 2500; ++i) {
        const fs::path p = dir_.path / std::string("s").append(std::to_string(i)).append(".xml");
        std::ofstream(p, std::ios::binary) << report_xml("org.example", long_id + std::to_string(i), "192.0.2.9", 1);
        FileReports file = read_reports(p);
        for (LoadedReport& r : file.reports) all.push_back(std::move(r));
    }
    auto store = open_store(cluster().url(db_));
    EXPECT_EQ(2500u, store->import(FileSource{"/many", 1, 1}, all));
    EXPECT_EQ(0u, store->import(FileSource{"/many-again", 1, 1}, all));
    EXPECT_EQ(2500u, store->report_count());
    EXPECT_EQ(5000, sum_counts(*store));
}

TEST_F(ClickHouseStore, WorkGoesToTheFirstNodeThatAnswers) {
    // Once the store exists, a node that is down may come first in the list; the store works through the next.
    open_store(cluster().url(db_));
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
    EXPECT_EQ(6, store->figures({}).aggregate.totals.messages);
    stop = true;
    EXPECT_THROW(store->figures({}), RunCancelled);
    EXPECT_THROW(store->facts({}, {0, 100000}), RunCancelled);
    EXPECT_THROW(store->domain_figures({}, [](DomainFigures&) {}), RunCancelled);
}

TEST_F(ClickHouseStore, TablesThatExistAreLeftAloneAndNewerStoresRefused) {
    open_store(cluster().url(db_));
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
    EXPECT_EQ("2\n9\n", cluster().query(0, "SELECT version FROM " + db_ + ".velmorakist_schema ORDER BY version"));
}

TEST_F(ClickHouseStore, OneNodeWithoutClusterHoldsPlainTables) {
    auto store = open_store(cluster().url(db_, false));
    EXPECT_EQ(1u, import_file(*store, "r.xml", report_xml("a.example", "r1", "192.0.2.1", 3)));
    EXPECT_EQ(6, sum_counts(*store));
    EXPECT_EQ("1\n", rows_on(0, "reports"));
    EXPECT_EQ("0\n", cluster().query(0, "SELECT count() FROM system.tables WHERE database = '" + db_ +
                                            "' AND engine = 'Distributed'"));
}

TEST_F(ClickHouseStore, AWrongPasswordIsOneLineThatNeverShowsIt) {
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
        EXPECT_NE(std::string::npos, what.find("Cannot open the store clickhouse://vk@")) << what;
        EXPECT_NE(std::string::npos, what.find("Wrong password for user vk")) << what;
    }
    ::setenv("VELMORAKIST_CLICKHOUSE_PASSWORD", good.c_str(), 1);
}

}  // namespace
}  // namespace vk
