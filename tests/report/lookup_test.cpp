/*
 * Checks how per-IP message counts are joined with location data, reverse DNS names and sender
 * groups into one row per IP. The first test calls ip_rows directly, for both orders and for the
 * fallbacks. The second feeds one aggregate to the page data, the CSV text and the results
 * document, and compares the host each one shows.
 */
#include "report/lookup.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "report/csv.h"
#include "report/fixture.h"
#include "report/fragments.h"
#include "report/results_json.h"

namespace vk {
namespace {

using testing::ip_stats;

TEST(IpRows, OrderSenderAndLookupsResolvedOnce) {
    AggregateResult agg;
    agg.by_ip["10.0.0.1"] = ip_stats(5, 5);
    agg.by_ip["10.0.0.2"] = ip_stats(9, 0);
    agg.by_ip["10.0.0.3"] = ip_stats(5, 1);
    GeoMap geo;
    // Only org is set, so the shown_isp check below covers the fallback to the organisation.
    geo["10.0.0.2"].org = "Org only";
    const RdnsMap rdns{{"10.0.0.2", {"mx.example", true}}, {"10.0.0.3", {"fake.example", false}}};
    const std::vector<SenderGroup> groups = {testing::group("Mailer", "esp", "M", {"10.0.0.2"}, agg)};

    const auto first_seen = ip_rows(agg, geo, rdns, groups, IpOrder::first_seen);
    ASSERT_EQ(3u, first_seen.size());
    EXPECT_EQ("10.0.0.1", first_seen[0].ip);
    EXPECT_EQ("10.0.0.3", first_seen[2].ip);

    const auto rows = ip_rows(agg, geo, rdns, groups, IpOrder::most_messages);
    ASSERT_EQ(3u, rows.size());
    // Most messages first; equal counts keep their first-seen order.
    EXPECT_EQ("10.0.0.2", rows[0].ip);
    EXPECT_EQ("10.0.0.1", rows[1].ip);
    EXPECT_EQ("10.0.0.3", rows[2].ip);
    EXPECT_EQ("Mailer", rows[0].sender);
    EXPECT_EQ("esp", rows[0].category);
    EXPECT_EQ("Org only", shown_isp(rows[0].geo));
    EXPECT_EQ(0, rows[0].pass_pct);
    EXPECT_EQ("mx.example", rows[0].host);
    // No group, no lookups: the unknown sender and empty texts.
    EXPECT_EQ("Unknown", rows[1].sender);
    EXPECT_EQ("unknown", rows[1].category);
    EXPECT_EQ("\u2753", rows[1].emoji);
    EXPECT_EQ("", rows[1].host);
    EXPECT_EQ(GeoInfo{}, rows[1].geo);
    EXPECT_EQ("fake.example (unconfirmed)", rows[2].host);
    // 1 pass out of 5 messages gives 20.
    EXPECT_EQ(20, rows[2].pass_pct);
}

// The page, the CSV export and the results document show one host text for each IP: a name that is not
// forward-confirmed carries its mark in all three.
TEST(IpRows, PageCsvAndResultsShowTheSameHost) {
    AggregateResult agg;
    // Counts fall 3, 2, 1 in insertion order, so row i of the page matches want[i] in either row
    // order.
    agg.by_ip["192.0.2.1"] = ip_stats(3, 3);
    agg.by_ip["192.0.2.2"] = ip_stats(2, 0);
    agg.by_ip["192.0.2.3"] = ip_stats(1, 0);
    const RdnsMap rdns{{"192.0.2.1", {"mail.example", true}}, {"192.0.2.2", {"spoof.example", false}}};
    const std::pair<std::string, std::string> want[] = {
        {"192.0.2.1", "mail.example"}, {"192.0.2.2", "spoof.example (unconfirmed)"}, {"192.0.2.3", ""}};

    const nlohmann::json page = nlohmann::json::parse(ip_data_json(agg, {}, rdns, {}));
    std::size_t ip_at = 0, host_at = 0;
    for (std::size_t k = 0; k < page.at("fields").size(); ++k) {
        if (page["fields"][k] == "ip") ip_at = k;
        if (page["fields"][k] == "host") host_at = k;
    }
    const std::string csv = build_csv_data(agg, {}, rdns, {});
    const nlohmann::json results = nlohmann::json::parse(
        results_json({"all domains", "2024-01-01 00:00 UTC", 1, 3, agg, {}, rdns, {}, {}, {}}));

    for (std::size_t i = 0; i < std::size(want); ++i) {
        const auto& [ip, host] = want[i];
        EXPECT_EQ(ip, page["rows"][i][ip_at]);
        EXPECT_EQ(host, page["rows"][i][host_at]) << ip;
        // The commas on both sides pin the whole host field: spoof.example without its mark would
        // not match, and an IP with no name must give two commas in a row.
        EXPECT_NE(std::string::npos, csv.find("Unknown,unknown," + ip + "," + host + ",")) << ip;
        EXPECT_EQ(host, results["by_ip"][ip]["rdns"]) << ip;
    }
}

}  // namespace
}  // namespace vk
