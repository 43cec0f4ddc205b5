/*
 * Feeds hand-built aggregates, geolocation, host names and sender groups to build_csv_data and
 * compares the text that comes back. The tests go from a complete row through empty input,
 * quoting, formula texts, date ranges, row order and rounding. Many compare whole rows, so a
 * column added or moved breaks several of them at once. The expected header and the one-row helper
 * are shared, and each test fills its aggregate before it calls the builder.
 */
#include "report/csv.h"

#include <gtest/gtest.h>

#include "report/fixture.h"

namespace vk {
namespace {

using testing::ip_stats;

// All 18 column names in output order, with the CRLF that ends the row.
const std::string HEADER =
    "sender_name,sender_category,source_ip,rdns,geo_country,geo_city,geo_isp,published_domain,reporting_org,"
    "date_range,count,dmarc_pass,dmarc_fail,pass_pct,spf_aligned,dkim_aligned,disposition,flags\r\n";

// The data row of a one-IP run whose geolocation has the given ISP and organisation texts.
std::string row_with_isp(const std::string& isp, const std::string& org = "") {
    AggregateResult agg;
    agg.by_ip["1.1.1.1"] = ip_stats(2, 1);
    GeoMap geo;
    geo["1.1.1.1"].isp = isp;
    geo["1.1.1.1"].org = org;
    const std::string csv = build_csv_data(agg, geo, {}, {});
    // Cuts the header off by its length without comparing it, so the row comes out whole only
    // while the real header is as long as HEADER.
    return csv.substr(HEADER.size());
}

TEST(Csv, FullRow) {
    AggregateResult agg;
    IpStats s = ip_stats(1234, 1000);
    s.spf_aligned = 900;
    s.dkim_aligned = 1000;
    // The middle day does not show in the expected row: the column joins the first and last
    // entries alone.
    s.dates = {"2024-03-01", "2024-03-03", "2024-03-05"};
    s.orgs = {"Google", "Yahoo"};
    s.domains = {"a.example", "b.example"};
    // Added ahead of "none" though far rarer; the expected "reject|none" keeps the order of
    // insertion.
    s.dispositions["reject"] = 1;
    s.dispositions["none"] = 1233;
    s.flags = {"high-fail", "total-fail"};
    agg.by_ip["192.0.2.1"] = s;
    GeoMap geo;
    // The ISP is empty, so the organisation fills geo_isp; region, country code and AS have no
    // column.
    geo["192.0.2.1"] = GeoInfo{"Germany", "DE", "Bavaria", "M\xC3\xBCnchen", "", "Org AG", "AS1"};
    RdnsMap rdns{{"192.0.2.1", {"mail.example", true}}};
    std::vector<SenderGroup> groups = {testing::group("Google Workspace", "cloud", "x", {"192.0.2.1"}, agg)};

    // 1000 of 1234 is 81.04, written as 81. The literal is split after the dash because the hex
    // escape would otherwise swallow the digits of the year.
    EXPECT_EQ(HEADER +
                  "Google Workspace,cloud,192.0.2.1,mail.example,Germany,M\xC3\xBCnchen,Org AG,a.example|b.example,"
                  "Google|Yahoo,2024-03-01\xE2\x80\x93"
                  "2024-03-05,1234,1000,234,81,900,1000,reject|none,high-fail|total-fail\r\n",
              build_csv_data(agg, geo, rdns, groups));
}

TEST(Csv, EmptyRunIsTheHeaderAlone) { EXPECT_EQ(HEADER, build_csv_data({}, {}, {}, {})); }

TEST(Csv, MissingLookupsAndGroupGiveEmptyAndUnknownFields) {
    AggregateResult agg;
    agg.by_ip["10.0.0.1"] = ip_stats(8, 1);
    EXPECT_EQ(HEADER + "Unknown,unknown,10.0.0.1,,,,,,,,8,1,7,12,0,0,,\r\n", build_csv_data(agg, {}, {}, {}));
}

TEST(Csv, Quoting) {
    // A comma, quote, line feed or carriage return brings quotes around the field; spaces and
    // UTF-8 bytes do not.
    const std::pair<std::string, std::string> cases[] = {
        {"Foo, Inc.", "\"Foo, Inc.\""},
        {"Say \"hi\"", "\"Say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"  spaced  ", "  spaced  "},
        {"plain", "plain"},
        {"Caf\xC3\xA9", "Caf\xC3\xA9"},
    };
    for (const auto& [isp, field] : cases)
        EXPECT_EQ("Unknown,unknown,1.1.1.1,,,," + field + ",,,,2,1,1,50,0,0,,\r\n", row_with_isp(isp)) << isp;
    // The organisation stands in for an empty ISP.
    EXPECT_EQ("Unknown,unknown,1.1.1.1,,,,Org,,,,2,1,1,50,0,0,,\r\n", row_with_isp("", "Org"));
}

TEST(Csv, FormulaTextsGetALeadingQuote) {
    // Only the first character decides, so " =x" stays as it is. The apostrophe does not replace
    // the CSV quoting: "\rx" gets both.
    const std::pair<std::string, std::string> cases[] = {
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"+1 555", "'+1 555"},
        {"-cmd", "'-cmd"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"a=b", "a=b"},
        {" =x", " =x"},
    };
    for (const auto& [isp, field] : cases)
        EXPECT_EQ("Unknown,unknown,1.1.1.1,,,," + field + ",,,,2,1,1,50,0,0,,\r\n", row_with_isp(isp)) << isp;

    // Every text column is defused, the numbers never are.
    AggregateResult agg;
    IpStats s = ip_stats(3, 0);
    s.dates = {"-1"};
    s.orgs = {"=org"};
    s.domains = {"+dom"};
    s.dispositions["@d"] = 3;
    s.flags = {"-f"};
    agg.by_ip["=ip"] = s;
    GeoMap geo;
    geo["=ip"] = GeoInfo{"=c", "", "", "+city", "-isp", "", ""};
    RdnsMap rdns{{"=ip", {"@host", true}}};
    std::vector<SenderGroup> groups = {testing::group("=name", "-cat", "", {"=ip"}, agg)};
    EXPECT_EQ(HEADER + "'=name,'-cat,'=ip,'@host,'=c,'+city,'-isp,'+dom,'=org,'-1,3,0,3,0,0,0,'@d,'-f\r\n",
              build_csv_data(agg, geo, rdns, groups));
}

TEST(Csv, DateRange) {
    const std::pair<std::vector<std::string_view>, std::string> cases[] = {
        {{"2024-03-01", "2024-03-05"}, "2024-03-01\xE2\x80\x93" "2024-03-05"},
        {{"2024-03-01"}, "2024-03-01"},
        {{}, ""},
        {{"2024-03-01", "2024-03-02", "unknown"}, "2024-03-01\xE2\x80\x93unknown"},
    };
    for (const auto& [dates, field] : cases) {
        AggregateResult agg;
        agg.by_ip["1.1.1.1"] = ip_stats(1, 1);
        agg.by_ip["1.1.1.1"].dates = dates;
        EXPECT_EQ(HEADER + "Unknown,unknown,1.1.1.1,,,,,,," + field + ",1,1,0,100,0,0,,\r\n",
                  build_csv_data(agg, {}, {}, {}));
    }
}

TEST(Csv, RowsByCountDescendingTiesKeepFirstOccurrence) {
    AggregateResult agg;
    // The first pair fixes the element type, and the bare braces after it convert to that.
    for (auto [ip, count] : {std::pair{"a", 5}, {"b", 9}, {"c", 5}, {"d", 1000}, {"e", 9}, {"f", 0}})
        agg.by_ip[ip] = ip_stats(count, count);
    const std::string csv = build_csv_data(agg, {}, {}, {});
    std::vector<std::string> ips;
    for (std::size_t pos = HEADER.size(); pos < csv.size();) {
        const std::size_t end = csv.find("\r\n", pos);
        // Stops the test on a row without an end: npos + 2 wraps round to 1, and the loop would
        // start over for ever.
        ASSERT_NE(end, std::string::npos);
        const std::string row = csv.substr(pos, end - pos);
        ips.push_back(row.substr(16, row.find(',', 16) - 16));  // after "Unknown,unknown,"
        pos = end + 2;
    }
    EXPECT_EQ((std::vector<std::string>{"d", "b", "e", "a", "c", "f"}), ips);
    EXPECT_NE(csv.find(",1000,1000,0,100,"), std::string::npos);  // no thousands separator, never quoted
}

TEST(Csv, PassPercentRoundsHalfToEven) {
    // 12.5 goes down to 12 and 37.5 up to 38, both to the even neighbour; no messages at all give
    // 0.
    const std::tuple<int, int, std::string> cases[] = {{8, 1, ",8,1,7,12,"}, {8, 3, ",8,3,5,38,"},
                                                       {0, 0, ",0,0,0,0,"},  {3, 2, ",3,2,1,67,"}};
    for (const auto& [count, pass, part] : cases) {
        AggregateResult agg;
        agg.by_ip["x"] = ip_stats(count, pass);
        EXPECT_NE(build_csv_data(agg, {}, {}, {}).find(part), std::string::npos) << part;
    }
}

}  // namespace
}  // namespace vk
