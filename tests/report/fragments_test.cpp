/*
 * Checks the HTML and JSON pieces of the report one by one: badges, sender cards, IP data, policy
 * journey, DNS boxes, recommendations, impact cards, intro, chart data and SPF tree. Each test
 * builds its input structs in memory, calls one fragment function and looks for exact markup in
 * the result, so class names and whitespace inside the expected texts count. The IP data is JSON
 * whose rows hold indexes into shared lists of texts and dates; a small reader resolves them by
 * field name, so those tests do not depend on column positions.
 */
#include "report/fragments.h"

#include <algorithm>
#include <array>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "report/fixture.h"

namespace vk {
namespace {

using testing::count_of;
using testing::ip_stats;

// Plain, case-sensitive search; it tells that a text occurs, not where or how often, for which the
// tests use find and count_of.
bool has(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

TEST(Badge, ColourClass) {
    // Value, given class, expected span. With no class given, the lower-cased value is looked up
    // among the known ones, and anything unknown falls back to "none". The value itself keeps its
    // case and is escaped, while the class attribute never takes text from outside the known set.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"pass", "", "<span class=\"badge pass\">pass</span>"},
        {"Reject", "", "<span class=\"badge reject\">Reject</span>"},
        {"QUARANTINE", "", "<span class=\"badge quarantine\">QUARANTINE</span>"},
        {"unknown", "", "<span class=\"badge unknown\">unknown</span>"},
        {"government", "", "<span class=\"badge government\">government</span>"},
        {"discard", "", "<span class=\"badge none\">discard</span>"},
        {"", "", "<span class=\"badge none\"></span>"},
        {"partial", "none", "<span class=\"badge none\">partial</span>"},
        {"x", "cloud", "<span class=\"badge cloud\">x</span>"},
        {"pass", "bogus", "<span class=\"badge none\">pass</span>"},
        {"pass", "Pass", "<span class=\"badge none\">pass</span>"},  // a given class is not lower-cased
        {"<b>\"x\"</b>", "", "<span class=\"badge none\">&lt;b&gt;&quot;x&quot;&lt;/b&gt;</span>"},
        {"pass\" onclick=\"x", "", "<span class=\"badge none\">pass&quot; onclick=&quot;x</span>"},
    };
    for (const auto& [val, cls, want] : cases) EXPECT_EQ(want, badge(val, cls)) << val << " / " << cls;
}

TEST(FlagBadges, LabelsInOrder) {
    EXPECT_EQ("", flag_badges({}));
    // The last flag has no label of its own: it shows as its own escaped text, without a symbol.
    // Badges are joined by one space.
    const std::vector<std::string> flags = {"high-fail", "single-day-spike", "multi-domain", "total-fail", "<odd>"};
    EXPECT_EQ("<span class=\"badge warn\">\u26a0 High Fail</span> <span class=\"badge warn\">\u26a1 Spike</span> "
              "<span class=\"badge warn\">\U0001f310 Multi</span> <span class=\"badge warn\">\U0001f534 Total "
              "Fail</span> <span class=\"badge warn\">&lt;odd&gt;</span>",
              flag_badges(flags));
}

// Sets the percentage and the IP count directly, so they need not agree with pass, fail or
// ip_details, which stay at their defaults. Tests that need rows or failures add them. The name
// holds every character but the apostrophe that escaping changes.
SenderGroup card_group(int pass_pct, std::size_t ip_count) {
    SenderGroup g;
    g.name = "Acme <Mail> & \"Co\"";
    g.category = "esp";
    g.emoji = "\U0001f4e7";
    g.count = 1234567;
    g.pass_pct = pass_pct;
    g.ip_count = ip_count;
    return g;
}

TEST(SenderCards, PassRateColoursAndBar) {
    // Two separate limits: the figure is green from 80 up and red below, while the bar turns to
    // its failing style only below 50. So 50 to 79 has a red figure over a normal bar.
    const std::tuple<int, std::string, bool> cases[] = {
        {80, "--green", false}, {79, "--red", false}, {60, "--red", false}, {50, "--red", false},
        {49, "--red", true},    {100, "--green", false}, {0, "--red", true},
    };
    for (const auto& [pct, colour, fail_bar] : cases) {
        const SenderGroup g = card_group(pct, 2);
        // The braces make a span of one over the local group, which has to outlive the call.
        const std::string html = sender_cards({&g, 1});
        const std::string p = std::to_string(pct);
        EXPECT_TRUE(has(html, "<div class=\"sender-stat-val pass-rate-val\" style=\"color:var(" + colour + ")\">" + p +
                                  "%</div>"))
            << pct;
        EXPECT_TRUE(has(html, std::string(fail_bar ? "<div class=\"bar-fill fail\"" : "<div class=\"bar-fill\"") +
                                  " style=\"width:" + p + "%\">"))
            << pct;
    }
}

TEST(SenderCards, HeaderTexts) {
    // Only exactly one IP takes the singular; zero is plural.
    const std::pair<std::size_t, std::string> counts[] = {{0, "0 IPs"}, {1, "1 IP"}, {2, "2 IPs"}};
    for (const auto& [n, text] : counts) {
        const SenderGroup g = card_group(90, n);
        EXPECT_TRUE(has(sender_cards({&g, 1}), "<div class=\"sender-meta\">" + text + " &nbsp;\u00b7&nbsp;<span"));
    }

    SenderGroup quiet = card_group(90, 1);
    SenderGroup flagged = card_group(10, 1);
    // This card differs from the first in pass rate, category and flags together, and the
    // "suspicious" class below is expected for that combination.
    flagged.category = "unknown";
    flagged.flags = {"high-fail"};
    const std::vector<SenderGroup> groups = {quiet, flagged};
    const std::string html = sender_cards(groups);
    // The first card begins at offset 0 and the second follows a newline, so the newline separates
    // cards and does not lead them.
    EXPECT_EQ(0u, html.find("<div class=\"sender-card\">"));
    EXPECT_TRUE(has(html, "\n<div class=\"sender-card suspicious\">"));
    EXPECT_TRUE(has(html, "<div class=\"sender-header\" onclick=\"toggleSender(this)\">"));
    EXPECT_EQ(2u, count_of(html, "<div class=\"sender-name\">Acme &lt;Mail&gt; &amp; &quot;Co&quot;</div>"));
    EXPECT_EQ(2u, count_of(html, "<div class=\"sender-stat-val sender-msgs\" style=\"color:var(--text)\">1,234,567</div>"));
    // The space after the category badge stays even when there are no flags to follow it.
    EXPECT_TRUE(has(html, "<span class=\"badge esp\">esp</span> </div>"));
    EXPECT_TRUE(has(html, "<span class=\"badge unknown\">unknown</span> <span class=\"badge warn\">\u26a0 High Fail</span>"));
    // Browsers keep the content of a template element inert, so the IP rows take no part in the
    // page until a script puts them there.
    EXPECT_EQ(2u, count_of(html, "<div class=\"sender-ips\"><template>"));
    EXPECT_EQ("", sender_cards({}));
}

TEST(SenderCards, IpRows) {
    SenderGroup g = card_group(50, 3);
    // The three rows cover the choices for the host column: a has a host name, b only a city, c
    // neither. They also cover both counts present, only failures and only passes.
    IpDetail a{"192.0.2.1\"<x>", "mx.example", 12345, 12000, 345, {"high-fail"}, "DE&", "Berlin", ""};
    IpDetail b{"192.0.2.2", "", 7, 0, 7, {}, "", "Paris<", ""};
    IpDetail c{"192.0.2.3", "", 5, 5, 0, {}, "", "", ""};
    g.ip_details = {a, b, c};
    const std::string html = sender_cards({&g, 1});
    EXPECT_TRUE(has(html, "<span class=\"sender-ip\">192.0.2.1&quot;&lt;x&gt;</span>"));
    EXPECT_TRUE(has(html, "<span class=\"sender-ip-rdns\">mx.example</span>"));
    EXPECT_TRUE(has(html, "<span class=\"sender-ip-rdns\">Paris&lt;</span>"));  // the city stands in for a host name
    EXPECT_TRUE(has(html, "<span class=\"sender-ip-rdns\"></span>"));
    // The message total has thousands separators, unlike the pass and fail counts beside it.
    EXPECT_TRUE(has(html, "<span style=\"color:var(--sub);font-size:11px\">12,345 msgs</span>"));
    // Pass and fail counts in plain digits; a zero count has no span.
    EXPECT_TRUE(has(html, "<span style=\"margin-left:8px\"><span class=\"c-pass\">\u2713 12000</span>\n  "
                          "<span class=\"c-fail\">\u2717 345</span></span>"));
    // The newline and indent between the two counts remain when one of them is left out, so the
    // expected texts contain them.
    EXPECT_TRUE(has(html, "<span style=\"margin-left:8px\">\n  <span class=\"c-fail\">\u2717 7</span></span>"));
    EXPECT_TRUE(has(html, "<span style=\"margin-left:8px\"><span class=\"c-pass\">\u2713 5</span>\n  </span>"));
    EXPECT_TRUE(has(html, "<span style=\"color:var(--sub);font-size:11px;margin-left:8px\">DE&amp;</span>"));
    EXPECT_TRUE(has(html, "<span style=\"margin-left:8px\"><span class=\"badge warn\">\u26a0 High Fail</span></span>"));
    EXPECT_EQ(3u, count_of(html, "<div class=\"sender-ip-row\">"));
}

TEST(SenderCards, FirstIpsAndALinkToTheRest) {
    // Up to CARD_IPS rows and no link; past it, CARD_IPS rows and a link naming them all.
    const std::pair<std::size_t, std::string> cases[] = {
        {1, ""}, {CARD_IPS, ""}, {CARD_IPS + 1, "Show all 51 in the IP table"}, {1234, "Show all 1,234 in the IP table"}};
    for (const auto& [n, link] : cases) {
        // The group's count and its list of details are both n here, so the number in the link
        // matches the rows that exist.
        SenderGroup g = card_group(90, n);
        // Spreads the index over two octets so that each stays below 256: the last of 1234, index
        // 1233, becomes 10.0.4.209.
        for (std::size_t i = 0; i < n; ++i) g.ip_details.push_back({"10.0." + std::to_string(i / 256) + "." +
                                                                    std::to_string(i % 256), "", 1, 1, 0, {}, "", "", ""});
        const std::string html = sender_cards({&g, 1});
        EXPECT_EQ(std::min(n, CARD_IPS), count_of(html, "<div class=\"sender-ip-row\">")) << n;
        EXPECT_EQ(link.empty() ? 0u : 1u, count_of(html, "class=\"show-all\"")) << n;
        if (link.empty()) continue;
        // The link names its sender for the table's filter, escaped, and sits inside the card's list.
        EXPECT_TRUE(has(html, "<a class=\"show-all\" href=\"#\" data-sender=\"Acme &lt;Mail&gt; &amp; &quot;Co&quot;\" "
                              "onclick=\"showSenderIps(this); return false\">" + link + "</a>\n  </template>"))
            << n;
    }
}

// The IP data read back by field name, as the page reads it, with every text resolved through the shared lists.
struct IpData {
    // Owns the parsed document. The references that row and at return point into it and are valid
    // only as long as this object lives.
    nlohmann::json json;
    const nlohmann::json& row(std::size_t i) const { return json.at("rows").at(i); }
    // Finds a column by searching the field list. An unknown name records a failure and returns
    // the length of the list, one past the last cell, so the lookup in a row of the right length
    // then throws instead of reading a wrong column.
    std::size_t place(std::string_view field) const {
        const nlohmann::json& fields = json.at("fields");
        for (std::size_t k = 0; k < fields.size(); ++k)
            if (fields[k] == field) return k;
        ADD_FAILURE() << "no field " << field;
        return fields.size();
    }
    // For cells that hold their value directly, such as the address, the host name and the counts.
    const nlohmann::json& at(std::size_t i, std::string_view field) const { return row(i).at(place(field)); }
    // For cells that hold one index into the shared list of texts.
    std::string text(std::size_t i, std::string_view field) const {
        return json.at("strings").at(at(i, field).get<std::size_t>()).get<std::string>();
    }
    // For cells that hold an array of such indexes; the order of the array is kept, so tests can
    // check it.
    std::vector<std::string> texts(std::size_t i, std::string_view field) const {
        std::vector<std::string> out;
        for (const auto& k : at(i, field)) out.push_back(json.at("strings").at(k.get<std::size_t>()).get<std::string>());
        return out;
    }
    // Dates have a list of their own. A negative index means that the IP has no day and comes back
    // as an empty string.
    std::string day(std::size_t i, std::string_view field) const {
        const int k = at(i, field).get<int>();
        return k < 0 ? "" : json.at("dates").at(static_cast<std::size_t>(k)).get<std::string>();
    }
};

// Parsing throws on malformed JSON, so each test that goes through here also checks that the
// output is well formed. The lookups and groups default to empty.
IpData ip_data(const AggregateResult& agg, const GeoMap& geo = {}, const RdnsMap& rdns = {},
               std::span<const SenderGroup> groups = {}) {
    return {nlohmann::json::parse(ip_data_json(agg, geo, rdns, groups))};
}

TEST(IpData, OrderNumbersAndDays) {
    AggregateResult agg;
    // The pass rates land on halves on purpose: 1 of 8 is 12.5 and gives 12, 3 of 8 is 37.5 and
    // gives 38.
    agg.by_ip["10.0.0.1"] = ip_stats(8, 1);
    agg.by_ip["10.0.0.2"] = ip_stats(8, 3);
    agg.by_ip["10.0.0.3"] = ip_stats(1234, 1234);
    agg.by_ip["10.0.0.1"].dates = {"2024-01-01", "2024-01-09"};
    agg.by_ip["10.0.0.1"].flags = {"high-fail"};
    // "unknown" sorts after the digits, so it ends up last in the shared list and counts as the
    // last day of this IP.
    agg.by_ip["10.0.0.3"].dates = {"2024-01-05", "unknown"};
    // The four SPF and DKIM numbers all differ, so two swapped columns would show up below.
    agg.by_ip["10.0.0.3"].spf_pass = 5;
    agg.by_ip["10.0.0.3"].spf_aligned = 4;
    agg.by_ip["10.0.0.3"].dkim_pass = 3;
    agg.by_ip["10.0.0.3"].dkim_aligned = 2;

    const IpData d = ip_data(agg);
    // One sorted list for the whole run, merged from the days of all IPs.
    EXPECT_EQ(nlohmann::json({"2024-01-01", "2024-01-05", "2024-01-09", "unknown"}), d.json.at("dates"));
    ASSERT_EQ(3u, d.json.at("rows").size());
    // Most messages first; equal counts keep their order.
    const std::array<std::array<std::string, 4>, 3> want = {{
        {"10.0.0.3", "100", "2024-01-05", "unknown"},
        {"10.0.0.1", "12", "2024-01-01", "2024-01-09"},
        {"10.0.0.2", "38", "", ""},
    }};
    for (std::size_t i = 0; i < 3; ++i) {
        // Each row needs exactly one cell per field, because the names are matched to cells by
        // position.
        EXPECT_EQ(d.json.at("fields").size(), d.row(i).size());
        EXPECT_EQ(want[i][0], d.at(i, "ip"));
        // The percentage is compared as text so that one table of strings can hold all the
        // expected columns.
        EXPECT_EQ(want[i][1], std::to_string(d.at(i, "pass_pct").get<int>())) << i;
        EXPECT_EQ(want[i][2], d.day(i, "first_day")) << i;
        EXPECT_EQ(want[i][3], d.day(i, "last_day")) << i;
    }
    const std::pair<std::string_view, int> numbers[] = {{"count", 1234},  {"pass", 1234},     {"fail", 0},
                                                        {"pass_pct", 100}, {"spf_pass", 5},   {"spf_aligned", 4},
                                                        {"dkim_pass", 3},  {"dkim_aligned", 2}};
    for (const auto& [field, value] : numbers) EXPECT_EQ(value, d.at(0, field)) << field;
    EXPECT_EQ(std::vector<std::string>{"high-fail"}, d.texts(1, "flags"));
    const IpData empty = ip_data({});
    EXPECT_EQ(nlohmann::json::array(), empty.json.at("rows"));
    // Even without rows the list of texts holds one entry, the empty text.
    EXPECT_EQ(nlohmann::json({""}), empty.json.at("strings"));
    // The field names do not depend on the rows, so a run without any IP still describes its
    // columns.
    EXPECT_EQ(empty.json.at("fields"), d.json.at("fields"));
}

TEST(IpData, TextsOfCellsAndDrilldown) {
    AggregateResult agg;
    // 2000 messages against 1 make this address row 0 and the other row 1 in the checks below.
    IpStats s = ip_stats(2000, 1500);
    s.dispositions["Reject"] = 1;
    s.dispositions["none"] = 1;
    s.dispositions["discard"] = 1;
    s.header_froms = {"a.example", "b.example"};
    s.envelope_froms = {"bounce.a.example"};
    s.dkim_selectors = {"s1", "s2"};
    s.domains = {"a.example"};
    s.orgs = {"Google Inc", "Yahoo"};
    s.flags = {"high-fail", "multi-domain"};
    agg.by_ip["2001:db8::1"] = s;
    agg.by_ip["192.0.2.9"] = ip_stats(1, 0);
    GeoMap geo;
    // The ISP is empty and stays empty here, since the organisation has a field of its own; the
    // CSV export puts the organisation in its place.
    geo["2001:db8::1"] = GeoInfo{"Germany", "DE", "Bavaria", "M\xC3\xBCnchen", "", "Some Org", "AS64500 Example"};
    // The second address has an entry without a host name, and must come out like one that was
    // never looked up.
    RdnsMap rdns{{"2001:db8::1", {"Mail.Example.NET", true}}, {"192.0.2.9", {}}};
    // The group copies its counts from the aggregate and throws for an address that is not in it,
    // so the aggregate has to be filled first. The second address is left out and so belongs to no
    // sender.
    std::vector<SenderGroup> groups = {testing::group("Google Workspace", "cloud", "\u2601\ufe0f", {"2001:db8::1"}, agg)};

    const IpData d = ip_data(agg, geo, rdns, groups);
    EXPECT_EQ("Mail.Example.NET", d.at(0, "host"));
    EXPECT_EQ("Google Workspace", d.text(0, "sender"));
    EXPECT_EQ("\u2601\ufe0f", d.text(0, "emoji"));
    EXPECT_EQ((std::vector<std::string>{"Reject", "none", "discard"}), d.texts(0, "dispositions"));  // first seen, not sorted
    const std::pair<std::string_view, std::string> geo_fields[] = {
        {"geo_city", "M\xC3\xBCnchen"}, {"geo_region", "Bavaria"}, {"geo_country", "Germany"},
        {"geo_isp", ""},                 {"geo_org", "Some Org"},   {"geo_as", "AS64500 Example"}};
    for (const auto& [field, value] : geo_fields) EXPECT_EQ(value, d.text(0, field)) << field;
    EXPECT_EQ((std::vector<std::string>{"Google Inc", "Yahoo"}), d.texts(0, "orgs"));
    EXPECT_EQ((std::vector<std::string>{"a.example"}), d.texts(0, "domains"));
    EXPECT_EQ((std::vector<std::string>{"bounce.a.example"}), d.texts(0, "envelope_froms"));
    EXPECT_EQ((std::vector<std::string>{"a.example", "b.example"}), d.texts(0, "header_froms"));
    EXPECT_EQ((std::vector<std::string>{"s1", "s2"}), d.texts(0, "dkim_selectors"));
    EXPECT_EQ((std::vector<std::string>{"high-fail", "multi-domain"}), d.texts(0, "flags"));

    // Without lookups or group: empty texts and the unknown sender.
    EXPECT_EQ("", d.at(1, "host"));
    EXPECT_EQ("Unknown", d.text(1, "sender"));
    EXPECT_EQ("\u2753", d.text(1, "emoji"));
    for (const auto& [field, value] : geo_fields) EXPECT_EQ("", d.text(1, field)) << field;
    // A text shared by several places is written once.
    EXPECT_EQ(1u, count_of(ip_data_json(agg, geo, rdns, groups), "\"a.example\""));
}

// The live SPF field stands last, and only in a run that checked some IP live: [result, path], else 0.
TEST(IpData, LiveSpfFieldOnlyWhenSomeIpWasChecked) {
    AggregateResult agg;
    agg.by_ip["192.0.2.1"] = ip_stats(5, 0);
    agg.by_ip["192.0.2.2"] = ip_stats(3, 0);
    std::vector<SenderGroup> groups = {testing::group("SendGrid", "esp", "", {"192.0.2.1", "192.0.2.2"}, agg)};

    // A first run without any live result gives the field list to compare with.
    const IpData unchecked = ip_data(agg, {}, {}, groups);
    const nlohmann::json& names = unchecked.json.at("fields");
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "spf_live"));

    // One checked IP is enough to add the column for the whole run. Groups are passed again on the
    // next call, because the result is read from their IP details and not from the aggregate.
    groups[0].ip_details[0].spf_live = "fail";
    groups[0].ip_details[0].spf_path = "example.com \u2192 -all matched";
    const IpData d = ip_data(agg, {}, {}, groups);
    ASSERT_EQ("spf_live", d.json.at("fields").back());
    EXPECT_EQ(unchecked.json.at("fields").size() + 1, d.json.at("fields").size());
    // Both entries are indexes into the shared texts, the result first and its path second.
    const nlohmann::json& live = d.at(0, "spf_live");
    ASSERT_TRUE(live.is_array());
    EXPECT_EQ("fail", d.json.at("strings").at(live.at(0).get<std::size_t>()));
    EXPECT_EQ("example.com \u2192 -all matched", d.json.at("strings").at(live.at(1).get<std::size_t>()));
    // The IP that was not checked holds a plain 0 where the other has an array, so a reader has to
    // test the type before it takes an element.
    EXPECT_EQ(0, d.at(1, "spf_live"));
    // The extra field lengthens both rows, checked or not.
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(d.json.at("fields").size(), d.row(i).size());
}

TEST(IpData, HistorySummedPerDayAndFailReasons) {
    AggregateResult agg;
    IpStats s = ip_stats(30, 10);
    // Entries are day, count, pass and fail, out of order and with one day twice. The two for
    // 2024-01-02 add up to 0 passes and 5 + 10 = 15 failures, so the list has three days and not
    // four.
    s.history = {{"2024-01-02", 5, 0, 5}, {"unknown", 3, 3, 0}, {"2024-01-01", 12, 7, 5}, {"2024-01-02", 10, 0, 10}};
    s.fail_reasons = {{"SPF failed: not in the record", 15}, {"DKIM signature \"broken\" <x>", 5}};
    agg.by_ip["192.0.2.1"] = s;
    agg.by_ip["192.0.2.2"] = ip_stats(1, 1);

    const IpData d = ip_data(agg);
    // The IP has no dates set, so these days come from its history alone: the shared list has to
    // include them for the indexes to resolve.
    EXPECT_EQ(nlohmann::json({"2024-01-01", "2024-01-02", "unknown"}), d.json.at("dates"));
    // [day, pass, fail] per day, ascending.
    EXPECT_EQ(nlohmann::json({0, 7, 5, 1, 0, 15, 2, 3, 0}), d.at(0, "history"));
    // A flat array of pairs, each a text index followed by its count, so two reasons take four
    // elements.
    const nlohmann::json& reasons = d.at(0, "fail_reasons");
    ASSERT_EQ(4u, reasons.size());
    EXPECT_EQ("SPF failed: not in the record", d.json.at("strings").at(reasons[0].get<std::size_t>()));
    EXPECT_EQ(15, reasons[1]);
    EXPECT_EQ("DKIM signature \"broken\" <x>", d.json.at("strings").at(reasons[2].get<std::size_t>()));
    EXPECT_EQ(5, reasons[3]);
    // An IP without history or reasons has empty arrays, not missing cells, which keeps the later
    // columns in place.
    EXPECT_EQ(nlohmann::json::array(), d.at(1, "history"));
    EXPECT_EQ(nlohmann::json::array(), d.at(1, "fail_reasons"));
}

TEST(Journey, CurrentPolicy) {
    // Builds one domain for each policy, under the names d0, d1 and so on; distinct keys keep two
    // equal policies as two domains.
    auto agg_with = [](std::initializer_list<std::string> policies) {
        AggregateResult agg;
        int i = 0;
        for (const std::string& p : policies) agg.by_domain[std::string("d").append(std::to_string(i++))].policy = p;
        return agg;
    };
    // Stands for a finished lookup. Passing nullopt means that it ran and found no DMARC record,
    // which differs from the default DnsRecords, where no lookup took place.
    auto live = [](std::optional<std::string> dmarc) {
        DnsRecords r;
        r.looked_up = true;
        r.dmarc = std::move(dmarc);
        return r;
    };
    // A live p= tag wins, trimmed and lower-cased. When it is absent or empty, the policies in the
    // reports decide: one shared value is returned as written, while differing values or no
    // domains give "mixed". The sp= tag is not taken for p=.
    const std::tuple<DnsRecords, AggregateResult, std::string> cases[] = {
        {DnsRecords{}, agg_with({"none", "reject"}), "mixed"},
        {DnsRecords{}, agg_with({"quarantine", "quarantine"}), "quarantine"},
        {DnsRecords{}, agg_with({"Reject"}), "Reject"},  // as written in the reports
        {DnsRecords{}, agg_with({}), "mixed"},
        {live(std::nullopt), agg_with({"none"}), "none"},
        {live("v=DMARC1; p=Reject; rua=mailto:x@example.com"), agg_with({"none"}), "reject"},
        {live("v=DMARC1;p=quarantine ;pct=50"), agg_with({}), "quarantine"},
        {live("v=DMARC1; sp=none; p=  REJECT  "), agg_with({"none"}), "reject"},
        {live("v=DMARC1; p=; p=reject"), agg_with({"quarantine"}), "quarantine"},  // the first p= tag alone counts
        {live("v=DMARC1; P=reject"), agg_with({"none"}), "none"},                 // the tag is case-sensitive
        {live(""), agg_with({"none", "quarantine"}), "mixed"},
    };
    for (const auto& [dns, agg, want] : cases) EXPECT_EQ(want, current_policy(dns, agg)) << want;
}

TEST(Journey, StepStates) {
    auto steps = [](const std::string& html) {
        std::vector<std::string> states;
        // Captures whatever follows "journey-step" in the class attribute, with its leading space:
        // " done", " active" or nothing.
        const std::regex step("<div class=\"journey-step([a-z ]*)\">");
        for (auto it = std::sregex_iterator(html.begin(), html.end(), step); it != std::sregex_iterator(); ++it)
            states.push_back((*it)[1]);
        return states;
    };
    // Two policies give "mixed", which leaves the journey at its first step.
    AggregateResult mixed;
    mixed.by_domain["a"].policy = "none";
    mixed.by_domain["b"].policy = "reject";
    const std::string html = journey_html({}, mixed);
    EXPECT_EQ((std::vector<std::string>{" active", "", ""}), steps(html));
    // Three steps have two arrows between them.
    EXPECT_EQ(2u, count_of(html, "<div class=\"journey-arrow\">\u2192</div>"));
    EXPECT_TRUE(has(html, "<div class=\"journey-label\">Full Reject</div>\n  <div class=\"journey-value\">p=reject</div>"));

    DnsRecords live;
    live.looked_up = true;
    // The live record outranks the mixed policies in the reports and moves the journey to its last
    // step, with the earlier ones done.
    live.dmarc = "v=DMARC1; p=Reject";
    EXPECT_EQ((std::vector<std::string>{" done", " done", " active"}), steps(journey_html(live, mixed)));
    AggregateResult quarantine;
    quarantine.by_domain["a"].policy = "quarantine";
    EXPECT_EQ((std::vector<std::string>{" done", " active", ""}), steps(journey_html({}, quarantine)));
}

TEST(DnsBoxes, ThreeStates) {
    EXPECT_EQ("<p style=\"color:var(--sub);font-size:12px\">DNS lookup skipped (requires internet access and a specific "
              "domain filter).</p>",
              dns_html({}));

    DnsRecords missing;
    missing.looked_up = true;
    // An empty SPF text and a DMARC record that was never set must both read as "not found".
    missing.spf = "";
    const std::string m = dns_html(missing);
    EXPECT_TRUE(has(m, "<div class=\"dns-label\">SPF Record</div>\n  <div class=\"dns-missing\">No SPF record found</div>"));
    EXPECT_TRUE(has(m, "<div class=\"dns-label\">DMARC Record</div>\n  <div class=\"dns-missing\">No DMARC record found</div>"));
    EXPECT_FALSE(has(m, "skipped"));

    DnsRecords found;
    found.looked_up = true;
    // Record texts come from DNS, so they are escaped like any other outside text.
    found.spf = "v=spf1 include:<evil>&\"x\" -all";
    found.dmarc = "v=DMARC1; p=reject";
    const std::string f = dns_html(found);
    EXPECT_TRUE(has(f, "<div class=\"dns-value\">v=spf1 include:&lt;evil&gt;&amp;&quot;x&quot; -all</div>"));
    EXPECT_TRUE(has(f, "<div class=\"dns-value\">v=DMARC1; p=reject</div>"));
    EXPECT_EQ(2u, count_of(f, "<div class=\"dns-box\">"));
}

// A failed query shows that it failed and why, never that the record is missing.
TEST(DnsBoxes, FailedLookupIsNotAMissingRecord) {
    DnsRecords r;
    r.looked_up = true;
    // Only the failure text is set and the record stays unset; the failure has to win over the
    // "not found" message.
    r.spf_failure = "Could not connect to <host>";
    r.dmarc = "v=DMARC1; p=none";
    std::string html = dns_html(r);
    EXPECT_TRUE(has(html, "<div class=\"dns-label\">SPF Record</div>\n  <div class=\"dns-failed\">DNS lookup failed: "
                          "Could not connect to &lt;host&gt;</div>"));
    EXPECT_TRUE(has(html, "<div class=\"dns-value\">v=DMARC1; p=none</div>"));
    EXPECT_FALSE(has(html, "No SPF record found"));

    // Now both records are absent, each with its own reason, so neither box may use the "missing"
    // style.
    r.dmarc.reset();
    r.dmarc_failure = "HTTP status 500";
    html = dns_html(r);
    EXPECT_TRUE(has(html, "<div class=\"dns-label\">DMARC Record</div>\n  <div class=\"dns-failed\">DNS lookup failed: "
                          "HTTP status 500</div>"));
    EXPECT_EQ(0u, count_of(html, "dns-missing"));
}

TEST(RecCards, PrioritiesAndAction) {
    // An empty list gives a reassuring line, not an empty string as the sender and impact cards
    // do.
    EXPECT_EQ("<p style=\"color:var(--green);font-size:13px\">\u2705 No significant issues detected.</p>", rec_cards({}));
    // Each entry is priority, title, detail and action. Priority 7 has no icon of its own and
    // shares that of 3, yet its class is still built from the number, p7.
    const std::vector<Recommendation> recs = {
        {1, "Fix <SPF>", "Detail & more", "Add 'include'"},
        {2, "T2", "D2", ""},
        {3, "T3", "D3", "A3"},
        {7, "T7", "D7", ""},
    };
    const std::string html = rec_cards(recs);
    EXPECT_TRUE(has(html, "<div class=\"rec-card p1\">\n  <div class=\"rec-icon\">\U0001f534</div>"));
    EXPECT_TRUE(has(html, "<div class=\"rec-card p2\">\n  <div class=\"rec-icon\">\U0001f7e1</div>"));
    EXPECT_TRUE(has(html, "<div class=\"rec-card p3\">\n  <div class=\"rec-icon\">\U0001f535</div>"));
    EXPECT_TRUE(has(html, "<div class=\"rec-card p7\">\n  <div class=\"rec-icon\">\U0001f535</div>"));
    EXPECT_TRUE(has(html, "<div class=\"rec-title\">Fix &lt;SPF&gt;</div>"));
    EXPECT_TRUE(has(html, "<div class=\"rec-detail\">Detail &amp; more</div>"));
    EXPECT_TRUE(has(html, "<div class=\"rec-action\">\u2192 Add &#x27;include&#x27;</div>"));
    // Two of the four have an action; an empty one leaves out the whole element and not just its
    // text.
    EXPECT_EQ(2u, count_of(html, "rec-action"));
    // Four cards meet at three joints, each a single newline between the closing and the opening
    // tag.
    EXPECT_EQ(3u, count_of(html, "</div>\n</div>\n<div class=\"rec-card"));
}

TEST(SenderCards, FailureReasonsHeadTheIpList) {
    struct Case {
        int pass_pct;
        std::vector<std::pair<std::string, std::int64_t>> reasons;
        bool shown;
    };
    // The section needs both failing messages and at least one reason. The third case has a reason
    // but no failures and must hide it.
    const std::vector<Case> cases = {
        {50, {{"SPF softfail for <x>&co", 1234}, {"No DKIM signature", 5}}, true},
        {50, {}, false},                      // failing, but nothing to say
        {100, {{"stale line", 3}}, false},    // no failing messages: no section
    };
    for (const Case& c : cases) {
        SenderGroup g = card_group(c.pass_pct, 1);
        // The helper leaves fail at its default, so it is set here: about half of the 1234567
        // messages for 50 percent, zero for 100.
        g.fail = c.pass_pct < 100 ? 617283 : 0;
        // A default row is enough, since the expected text below runs on into the first IP row.
        g.ip_details.emplace_back();
        g.fail_reasons = c.reasons;
        const std::string html = sender_cards({&g, 1});
        EXPECT_EQ(c.shown, has(html, "Why it failed")) << c.pass_pct << " " << c.reasons.size();
        if (!c.shown) continue;
        // The reasons stand in front of the template element, so they are part of the page while
        // the IP rows are still inert.
        EXPECT_TRUE(has(html, "  <div class=\"sender-ips\">\n    <div class=\"sender-reasons\">\n      <div "
                              "class=\"sender-reasons-title\">Why it failed</div>\n      <div class=\"sender-reason\">"
                              "<span class=\"sender-reason-count\">1,234 msgs</span> SPF softfail for &lt;x&gt;&amp;co"
                              "</div>\n      <div class=\"sender-reason\"><span class=\"sender-reason-count\">5 msgs"
                              "</span> No DKIM signature</div>\n    </div>\n  <template>\n    <div class=\"sender-ip-row\">"));
    }
}

TEST(ImpactCards, VerdictFiguresAndServices) {
    EXPECT_EQ("", impact_cards({}));
    DomainImpact ready;
    ready.domain = "quiet.example";
    ready.policy = "reject";
    ready.messages = 1000;
    ready.verdict = Verdict::ready;
    // The figures fit together: 120 from services and 4365 unknown make the 4485 stopped, and the
    // 20 and 1000 let through make the 1,020 shown below. The service counts, 100 and 20, add up
    // to the 120.
    DomainImpact not_ready;
    not_ready.domain = "<ex>&ample.com";
    not_ready.policy = "None";
    // The capital tests both uses of the policy: the badge class is lower-cased to "none", while
    // the text stays "p=None".
    not_ready.messages = 12345;
    not_ready.stopped = 4485;
    not_ready.from_known = 120;
    not_ready.from_unknown = 4365;
    not_ready.let_through_known = 20;
    not_ready.let_through_unknown = 1000;
    not_ready.services = {{"Send<Grid>", 100, 20}, {"Mailchimp", 20, 0}};
    not_ready.fix_first = {"Send<Grid>", "Mailchimp"};
    // A copy of the ready domain, so only the name and the verdict can explain a different card.
    DomainImpact enforced = ready;
    enforced.domain = "strict.example";
    enforced.verdict = Verdict::enforced;
    DomainImpact not_known = ready;
    not_known.domain = "dark.example";
    not_known.verdict = Verdict::not_known;
    not_known.unidentified = 2294;
    // The reason for the missing identification sets the words in brackets at the end of the
    // verdict, here "lookups failed".
    not_known.identification = Identification::failed;
    const std::vector<DomainImpact> impact = {ready, not_ready, enforced, not_known};
    const std::string html = impact_cards(impact);
    // Enforcing is as good as ready; what nobody could name is neither green nor red.
    EXPECT_TRUE(has(html, "<div class=\"impact-card ready\">\n  <div class=\"impact-head\">\n    <div "
                          "class=\"impact-domain\">strict.example</div>"));
    EXPECT_TRUE(has(html, "<div class=\"impact-verdict\">\u2713 Enforced</div>"));
    EXPECT_TRUE(has(html, "<div class=\"impact-card not-known\">\n  <div class=\"impact-head\">\n    <div "
                          "class=\"impact-domain\">dark.example</div>"));
    EXPECT_TRUE(has(html, "<div class=\"impact-verdict\">? Not known: 2,294 messages from senders that could not "
                          "be identified (lookups failed)</div>"));
    // The cards keep the order of the input, so the first domain starts at offset 0.
    EXPECT_EQ(0u, html.find("<div class=\"impact-card ready\">\n  <div class=\"impact-head\">\n    <div "
                            "class=\"impact-domain\">quiet.example</div>\n    <span class=\"badge reject\">p=reject"
                            "</span>\n    <div class=\"impact-verdict\">\u2713 Ready for p=reject</div>"));
    EXPECT_TRUE(has(html, "<code>0 of 1,000 msgs</code>"));
    // Cards are joined by one newline, with no blank line between them.
    EXPECT_TRUE(has(html, "</div>\n<div class=\"impact-card not-ready\">"));
    EXPECT_TRUE(has(html, "<div class=\"impact-domain\">&lt;ex&gt;&amp;ample.com</div>\n    <span class=\"badge "
                          "none\">p=None</span>"));
    // The verdict counts the services in fix_first and names them in the order given, each one
    // escaped.
    EXPECT_TRUE(has(html, "<div class=\"impact-verdict\">\u2717 Not ready: fix 2 services first: Send&lt;Grid&gt;, "
                          "Mailchimp</div>"));
    for (const char* fig : {"<span>Stopped at p=reject</span><code>4,485 of 12,345 msgs</code>",
                            "<span>From identified services</span><code>120</code>",
                            "<span>From unknown senders</span><code>4,365</code>",
                            "<span>Already let through (forwarding, lists)</span><code>1,020 (20 from services, "
                            "1,000 unknown)</code>"})
        EXPECT_TRUE(has(html, fig)) << fig;
    // "let through" is added only for a count above zero: Sendgrid-like first row shows 20, the
    // Mailchimp row just its messages.
    EXPECT_TRUE(has(html, "<div class=\"impact-service\"><span class=\"impact-service-name\">Send&lt;Grid&gt;</span>"
                          "<span class=\"impact-service-count\">100 msgs, 20 let through</span></div>\n    <div "
                          "class=\"impact-service\"><span class=\"impact-service-name\">Mailchimp</span><span "
                          "class=\"impact-service-count\">20 msgs</span></div>"));
    // Only the domain with services has this list; the other three leave out the element. The
    // names and counts do not match the search, since their classes lack the final s.
    EXPECT_EQ(1u, count_of(html, "impact-services"));
}

TEST(SenderIntro, AllDomainsAndOneDomain) {
    // The exact text "all domains" selects the general wording. Any other argument is taken as one
    // domain's name, which is escaped and emphasised, and the sentence then speaks of "this
    // domain".
    EXPECT_EQ("The following sending sources were identified across all domains found in your DMARC reports. Each "
              "represents a service or IP address that has sent email claiming to originate from one of your domains "
              "during the period covered by your report files. IPs are grouped by sending service \u2014 click any row "
              "to expand individual IPs.",
              sender_intro("all domains"));
    EXPECT_EQ("The following sending sources were identified in your DMARC reports for <strong "
              "style='color:var(--text)'>a&lt;b&gt;&amp;&#x27;.example</strong>. Each represents a service or IP address "
              "that has sent email claiming to originate from this domain during the period covered by your report "
              "files. IPs are grouped by sending service \u2014 click any row to expand individual IPs.",
              sender_intro("a<b>&'.example"));
}

TEST(ChartData, MembersInOrder) {
    AggregateResult agg;
    // The nine totals in the order of the expected members: messages, pass, fail, then passed,
    // failed and aligned for SPF and for DKIM.
    agg.totals = {10, 7, 3, 6, 4, 5, 8, 2, 7};
    agg.by_ip["1.1.1.1"] = ip_stats(10, 7);  // not part of the chart data
    agg.by_org["Org </script>"] = {10, 7, 3};
    // b.example is added before a.example and has to stay in front: the members follow insertion,
    // not the alphabet.
    agg.by_domain["b.example"] = {6, 5, 1, 4, 2, 5, 1, "reject"};
    agg.by_domain["a.example"] = {4, 2, 2, 2, 2, 3, 1, "none"};
    agg.timeline["2024-01-01"] = {4, 4, 0};
    agg.timeline["unknown"] = {6, 3, 3};
    EXPECT_EQ(R"({"totals": {"messages": 10, "pass": 7, "fail": 3, "spf_pass": 6, "spf_fail": 4, "spf_aligned": 5, )"
              R"("dkim_pass": 8, "dkim_fail": 2, "dkim_aligned": 7}, "by_org": {"Org \u003c/script\u003e": )"
              R"({"count": 10, "pass": 7, "fail": 3}}, "by_domain": {"b.example": {"count": 6, "pass": 5, "fail": 1, )"
              R"("spf_pass": 4, "spf_fail": 2, "dkim_pass": 5, "dkim_fail": 1, "policy": "reject"}, "a.example": )"
              R"({"count": 4, "pass": 2, "fail": 2, "spf_pass": 2, "spf_fail": 2, "dkim_pass": 3, "dkim_fail": 1, )"
              R"("policy": "none"}}, "timeline": {"2024-01-01": {"total": 4, "pass": 4, "fail": 0}, "unknown": )"
              R"({"total": 6, "pass": 3, "fail": 3}}})",
              chart_data_json(agg));
    // An empty run keeps all four members, with zero totals and empty objects, so a reader need
    // not test for them.
    EXPECT_EQ(R"({"totals": {"messages": 0, "pass": 0, "fail": 0, "spf_pass": 0, "spf_fail": 0, "spf_aligned": 0, )"
              R"("dkim_pass": 0, "dkim_fail": 0, "dkim_aligned": 0}, "by_org": {}, "by_domain": {}, "timeline": {}})",
              chart_data_json({}));
}

TEST(GeneratedText, UtcMinutes) {
    using namespace std::chrono;
    // The 59 seconds are cut off and not rounded, so the minute stays 05.
    EXPECT_EQ("2025-03-07 14:05 UTC", generated_text(sys_days{2025y / March / 7} + 14h + 5min + 59s));
    EXPECT_EQ("1970-01-01 00:00 UTC", generated_text(system_clock::time_point{}));
}

// The live SPF tree in the health tab: each include with its cost, problems in words, a warning past the limits.
TEST(SpfTreeHtml, IncludesWithCostsAndTheLimitWarning) {
    SpfTreeNode t;
    t.domain = t.term = "example.com";
    // Set by hand and not the sum of the children, 4 + 1: the heading takes its figures from the
    // root node, which is also why it shows 0 void lookups although one child has 1.
    t.cost = 11;
    SpfTreeNode a;
    a.term = "include:_spf.<x>.test";
    a.cost = 4;
    SpfTreeNode b;
    b.term = "include:gone.test";
    b.cost = 1;
    b.void_lookups = 1;
    // The problem is shown as given, behind the cost of its include.
    b.problem = "no SPF record";
    t.children = {a, b};
    const std::string h = spf_tree_html(t);
    // One lookup is singular, and the void count appears only where there is one.
    for (const char* text : {"11 of 10 DNS lookups, 0 of 2 void lookups", "Over the limit: receivers treat every",
                             "<code>include:_spf.&lt;x&gt;.test</code> <span class=\"spf-cost\">4 lookups</span>",
                             "<code>include:gone.test</code> <span class=\"spf-cost\">1 lookup, 1 void</span> "
                             "<span class=\"spf-problem\">no SPF record</span>"})
        EXPECT_NE(h.find(text), std::string::npos) << text << "\n" << h;
    // Exactly 10 is still within the limit, so the warning starts at 11.
    t.cost = 10;
    EXPECT_EQ(spf_tree_html(t).find("Over the limit"), std::string::npos);
    DnsRecords found;
    found.looked_up = true;
    found.spf = "v=spf1 -all";
    EXPECT_EQ(dns_html(found).find("SPF Tree"), std::string::npos) << "no tree when none was walked";
    // The tree is optional: the same record without it gives just the boxes, and setting it adds
    // the section.
    found.spf_tree = t;
    EXPECT_NE(dns_html(found).find("SPF Tree (live)"), std::string::npos);
}

}  // namespace
}  // namespace vk
