#include "report/page.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "analysis/summary.h"
#include "common/json.h"
#include "report/assets.h"
#include "report/csv.h"
#include "report/fill.h"
#include "report/fixture.h"
#include "report/html.h"

namespace vk {
namespace {

using nlohmann::ordered_json;
using test::count_of;
using test::html_unescape;

// A stand-in for page.html with every placeholder in the kind of place the real one uses.
constexpr std::string_view MINI_TEMPLATE = R"(<!DOCTYPE html>
<html lang="en"><head><title>VelmoraKIST — {{domain}}</title></head><body>
<h1><span>{{domain}}</span></h1>
<p class="header-meta">Generated {{generated}} &nbsp;·&nbsp; {{file_count}} report files &nbsp;·&nbsp; {{record_count}} raw records</p>
<div id="execSummary">{{summary}}</div>
<script>const STATUS_NUMBERS = ["{{suspicious_ips}}", "{{total_pass}}", "{{total_fail}}"];</script>
<div class="stat-value">{{total_messages}}</div><div class="stat-value">{{total_pass}}</div><div class="stat-value">{{total_fail}}</div>
<div class="stat-value">{{total_spf_aln}}</div><div class="stat-value">{{total_dkim_aln}}</div><div class="stat-value">{{unique_ips}}</div>
<div class="stat-value">{{sender_count}}</div><div class="stat-value">{{suspicious_ips}}</div>
<p>{{sender_intro}}</p><div id="senderGrid">{{sender_cards}}</div>
<table id="ipTable"><tbody id="tableBody">{{table_rows}}</tbody></table>
<div class="journey">{{journey_html}}</div>{{dns_html}}<div class="rec-list">{{rec_cards}}</div>
<footer>DMARC Dashboard &nbsp;·&nbsp; {{domain}} &nbsp;·&nbsp; {{generated}}</footer>
<script>const DATA = {{chart_data_json}};
const CSV_DATA = {{csv_data}};
</script></body></html>)";

const std::string EVIL_DOMAIN = "ev<il>&\"'.example";
const std::string EVIL_ORG = "Org</script><script>alert(1)</script>";
const std::string EVIL_IP = "1.2.3.4\"><img src=x onerror='alert(1)'>";
const std::string EVIL_HOST = "h'x<y>&z.example</SCRIPT >";
const std::string EVIL_ISP = "ISP \"Q\" & <Co> </script>";
const std::string EVIL_SENDER = "<b>Send&er</b>";
const std::string EVIL_TITLE = "Fix </script> now";

struct Inputs {
    AggregateResult agg;
    GeoMap geo;
    RdnsMap rdns;
    std::vector<SenderGroup> groups;
    std::vector<Recommendation> recs;
    DnsRecords dns;
};

Inputs hostile_run() {
    Inputs run;
    IpStats s = test::ip_stats(1234567, 1000000);
    s.spf_aligned = 900000;
    s.dkim_aligned = 999999;
    s.orgs = {EVIL_ORG};
    s.domains = {EVIL_DOMAIN};
    s.dates = {"2024-01-01", "2024-01-02"};
    s.dispositions[EVIL_ORG] = 1234567;
    s.history = {{"2024-01-01", 1234567, 1000000, 234567}};
    s.flags = {"multi-domain"};
    run.agg.by_ip[EVIL_IP] = s;
    run.agg.by_ip["10.0.0.1"] = test::ip_stats(5, 5);
    run.agg.totals = {1234572, 1000005, 234567, 0, 0, 900000, 0, 0, 999999};
    run.agg.by_org[EVIL_ORG] = {1234572, 1000005, 234567};
    run.agg.by_domain[EVIL_DOMAIN] = {1234572, 1000005, 234567, 0, 0, 0, 0, "<none>"};
    run.agg.timeline["2024-01-01"] = {1234572, 1000005, 234567};
    run.geo[EVIL_IP] = GeoInfo{"C<&>", "", "R\"", EVIL_ISP, EVIL_ISP, "", "AS'1"};
    run.rdns[EVIL_IP] = EVIL_HOST;
    run.groups = {test::group(EVIL_SENDER, "esp", "<e>", {EVIL_IP}, run.agg)};
    run.groups[0].ip_details[0].rdns = EVIL_HOST;
    run.groups[0].flags = {"multi-domain"};
    run.recs = {{1, EVIL_TITLE, EVIL_ISP, EVIL_ORG}};
    run.dns.looked_up = true;
    run.dns.spf = EVIL_HOST;
    return run;
}

PageValues values_of(const Inputs& run, std::string_view domain) {
    return page_values(7, run.agg, run.geo, run.rdns, run.groups, run.recs, run.dns, domain, 3, "<p>summary</p>",
                       "2025-03-07 14:05 UTC");
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Every capture of `pattern` in the page.
std::vector<std::string> captures(const std::string& page, const std::string& pattern) {
    std::vector<std::string> out;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(page.begin(), page.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

TEST(PageValues, NumbersAndCounts) {
    Inputs run = hostile_run();
    run.agg.by_ip["10.0.0.2"] = test::ip_stats(1, 0);
    run.agg.by_ip["10.0.0.2"].flags = {"high-fail", "multi-domain", "total-fail"};  // one IP, however many flags
    const PageValues v = values_of(run, "all domains");
    EXPECT_EQ(21u, v.size());
    const std::pair<std::string, std::string> want[] = {
        {"domain", "all domains"},   {"generated", "2025-03-07 14:05 UTC"}, {"file_count", "3"},
        {"record_count", "7"},       {"summary", "<p>summary</p>"},         {"total_messages", "1,234,572"},
        {"total_pass", "1,000,005"}, {"total_fail", "234,567"},             {"total_spf_aln", "900,000"},
        {"total_dkim_aln", "999,999"}, {"unique_ips", "3"},                 {"sender_count", "1"},
        {"suspicious_ips", "2"},
    };
    for (const auto& [name, value] : want) EXPECT_EQ(value, v.at(name)) << name;
    EXPECT_EQ("0", values_of(Inputs{}, "x").at("suspicious_ips"));
    EXPECT_EQ(json_string(build_csv_data(run.agg, run.geo, run.rdns, run.groups)), v.at("csv_data"));
}

// Hostile texts from reports and lookups show literally in every place and never end a script element.
TEST(Page, OutsideTextsAreEscapedEverywhere) {
    const Inputs run = hostile_run();
    const std::string page = fill_template(MINI_TEMPLATE, values_of(run, EVIL_DOMAIN));

    EXPECT_EQ(2u, count_of(lower(page), "<script"));
    EXPECT_EQ(2u, count_of(lower(page), "</script"));
    for (const std::string& raw : {EVIL_DOMAIN, EVIL_ORG, EVIL_IP, EVIL_HOST, EVIL_ISP, EVIL_SENDER, EVIL_TITLE})
        EXPECT_EQ(std::string::npos, page.find(raw)) << raw;
    EXPECT_EQ(std::string::npos, page.find("<img"));
    EXPECT_EQ(std::string::npos, page.find("<b>"));

    // Markup: the texts read back exactly once unescaped.
    const std::pair<std::string, std::string> cells[] = {
        {"<title>VelmoraKIST — ([^<]*)</title>", EVIL_DOMAIN},
        {"<h1><span>([^<]*)</span></h1>", EVIL_DOMAIN},
        {"<span class=\"ip-tag\">([^<]*)</span>", EVIL_IP},
        {"<span class=\"sender-ip\">([^<]*)</span>", EVIL_IP},
        {"<span class=\"rdns\">([^<]*)</span>", EVIL_HOST},
        {"<span class=\"sender-ip-rdns\">([^<]*)</span>", EVIL_HOST},
        {"<div class=\"sender-name\">([^<]*)</div>", EVIL_SENDER},
        {"<span>ISP</span><code>([^<]*)</code>", EVIL_ISP},
        {"<span>rDNS</span><code>([^<]*)</code>", EVIL_HOST},
        {"<span>Domains</span><code>([^<]*)</code>", EVIL_DOMAIN},
        {"<span>Location</span><code>([^<]*)</code>", EVIL_ISP + ", R\", C<&>"},
        {"<span class=\"badge none\">([^<]*)</span>", EVIL_ORG},  // the disposition badge
        {"<div class=\"rec-title\">([^<]*)</div>", EVIL_TITLE},
        {"<div class=\"rec-action\">→ ([^<]*)</div>", EVIL_ORG},
        {"<div class=\"dns-value\">([^<]*)</div>", EVIL_HOST},
        {"<strong style='color:var\\(--text\\)'>([^<]*)</strong>", EVIL_DOMAIN},
        {"<footer>DMARC Dashboard &nbsp;·&nbsp; ([^<]*) &nbsp;", EVIL_DOMAIN},
    };
    for (const auto& [pattern, text] : cells) {
        const auto found = captures(page, pattern);
        ASSERT_FALSE(found.empty()) << pattern;
        EXPECT_EQ(text, html_unescape(found.front())) << pattern;
    }

    // Attributes: double-quoted values hold no raw double quote, the single-quoted history no raw single quote.
    EXPECT_EQ(EVIL_IP, html_unescape(captures(page, "data-ip=\"([^\"]*)\"").at(0)));
    EXPECT_EQ(EVIL_SENDER, html_unescape(captures(page, "<td data-val=\"([^\"]*)\">&lt;e&gt; ").at(0)));
    EXPECT_EQ(lower(EVIL_IP + " " + EVIL_HOST + " " + EVIL_ISP + ", C<&> " + EVIL_ISP + " " + EVIL_SENDER + " " +
                    EVIL_ORG + " " + EVIL_DOMAIN + " multi-domain"),
              html_unescape(captures(page, "data-search=\"([^\"]*)\"").at(0)));
    EXPECT_EQ("mini-1_2_3_4\"><img src=x onerror='alert(1)'>", html_unescape(captures(page, "<canvas class=\"mini-chart\" id=\"([^\"]*)\"").at(0)));
    const ordered_json history = ordered_json::parse(html_unescape(captures(page, "data-history='([^']*)'").at(0)));
    EXPECT_EQ(1234567, history.at(0).at("count"));

    // Script data: parses back to the very texts, with no "<" anywhere inside.
    const std::size_t data_at = page.find("const DATA = ") + 13;
    const std::size_t csv_at = page.find(";\nconst CSV_DATA = ");
    const std::size_t end_at = page.find(";\n</script>", csv_at);
    const std::string data_json = page.substr(data_at, csv_at - data_at);
    const std::string csv_json = page.substr(csv_at + 18, end_at - csv_at - 18);
    EXPECT_EQ(std::string::npos, data_json.find_first_of("<>&"));
    EXPECT_EQ(std::string::npos, csv_json.find_first_of("<>&"));
    const ordered_json data = ordered_json::parse(data_json);
    EXPECT_EQ(1234572, data.at("by_org").at(EVIL_ORG).at("count"));
    EXPECT_EQ("<none>", data.at("by_domain").at(EVIL_DOMAIN).at("policy"));
    EXPECT_EQ(build_csv_data(run.agg, run.geo, run.rdns, run.groups), ordered_json::parse(csv_json).get<std::string>());

    EXPECT_NE(std::string::npos, page.find("const STATUS_NUMBERS = [\"1\", \"1,000,005\", \"234,567\"];"));
}

// The real template, once it has been written: every placeholder filled, no script element added or cut short.
TEST(Page, RealTemplateIsFilledSafely) {
    if (assets::page_html().empty()) GTEST_SKIP() << "page.html is still empty";
    const PageValues includes = page_includes();
    std::string bare = std::string(assets::page_html());
    for (const auto& [name, text] : includes) bare += text;

    const Inputs run = hostile_run();
    const std::string page = fill_template(assets::page_html(), values_of(run, EVIL_DOMAIN), includes);
    EXPECT_FALSE(std::regex_search(page, std::regex("\\{\\{[a-z_]+\\}\\}")));
    EXPECT_EQ(count_of(lower(bare), "</script"), count_of(lower(page), "</script"));
    EXPECT_EQ(count_of(lower(bare), "<script"), count_of(lower(page), "<script"));
    for (const std::string& raw : {EVIL_DOMAIN, EVIL_ORG, EVIL_IP, EVIL_HOST, EVIL_ISP, EVIL_SENDER, EVIL_TITLE})
        EXPECT_EQ(std::string::npos, page.find(raw)) << raw;
    EXPECT_NE(std::string::npos, page.find("const STATUS_NUMBERS = [\"1\", \"1,000,005\", \"234,567\"];"));
    EXPECT_NE(std::string::npos, page.find("const DATA = {\"totals\": "));
    EXPECT_NE(std::string::npos, page.find("const CSV_DATA = \"sender_name,"));
}

TEST(BuildHtml, WritesThePageAndReportsWriteFailures) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("vk_build_html_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const Inputs run = hostile_run();
    const std::size_t record_count = 7;
    const fs::path out = dir / "report.html";
    build_html(record_count, run.agg, run.geo, run.rdns, run.groups, run.recs, run.dns, "x.example", 3, out);
    ASSERT_TRUE(fs::is_regular_file(out));
    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string page = ss.str();
    if (!assets::page_html().empty()) {
        EXPECT_NE(std::string::npos, page.find(build_summary(run.agg, "x.example", run.groups)));
        EXPECT_TRUE(std::regex_search(page, std::regex("Generated 20[0-9]{2}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9] UTC")));
    }
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir), fs::directory_iterator()));

    EXPECT_THROW(build_html(record_count, run.agg, run.geo, run.rdns, run.groups, run.recs, run.dns, "x.example", 3,
                            dir / "missing" / "report.html"),
                 std::runtime_error);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vk
