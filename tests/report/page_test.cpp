/*
 * Builds report pages from a run whose texts are full of markup and script endings, and checks
 * that they come out as plain text. hostile_run makes the data, results_of wraps it, and values_of
 * turns it into placeholder values, which fill_template puts into a small template or the real
 * one. Further tests cover the number formats, the two ways of including the chart library, a page
 * that loads nothing from outside, and writing the page to disk.
 */
#include "report/page.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "analysis/summary.h"
#include "common/json.h"
#include "common/text.h"
#include "report/assets.h"
#include "report/csv.h"
#include "report/fill.h"
#include "report/fixture.h"
#include "report/html.h"

namespace vk {
namespace {

using nlohmann::ordered_json;
using testing::count_of;
using testing::html_unescape;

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
<table id="ipTable"><tbody id="tableBody"></tbody></table>
<div class="journey">{{journey_html}}</div>{{dns_html}}<div class="impact-list">{{impact_html}}</div><div class="rec-list">{{rec_cards}}</div>
<footer>DMARC Dashboard &nbsp;·&nbsp; {{domain}} &nbsp;·&nbsp; {{generated}}</footer>
{{chart_script}}
<script>const DATA = JSON.parse({{chart_data_json}});
const CSV_DATA = {{csv_data}};
const IP_DATA = JSON.parse({{ip_data_json}});
</script></body></html>)";

// Holds all five characters that HTML escaping has to deal with: <, >, &, and both quotes. The
// texts below each contain at least one <, so none of them can appear unchanged in a correctly
// escaped page.
const std::string EVIL_DOMAIN = "ev<il>&\"'.example";
const std::string EVIL_ORG = "Org</script><script>alert(1)</script>";
const std::string EVIL_IP = "1.2.3.4\"><img src=x onerror='alert(1)'>";
// HTML matches end tags without regard to case and allows a space before the >, so this spelling
// would end a script element just as </script> does.
const std::string EVIL_HOST = "h'x<y>&z.example</SCRIPT >";
const std::string EVIL_ISP = "ISP \"Q\" & <Co> </script>";
const std::string EVIL_SENDER = "<b>Send&er</b>";
const std::string EVIL_TITLE = "Fix </script> now";

// Owns everything a run needs. results_of passes on the address of dns, so an Inputs object must
// outlive the results made from it.
struct Inputs {
    AggregateResult agg;
    GeoMap geo;
    RdnsMap rdns;
    std::vector<SenderGroup> groups;
    std::vector<Recommendation> recs;
    DnsRecords dns;
    std::vector<DomainImpact> impact;
};

// Puts a hostile text into nearly every field that comes from a report or a lookup, while keeping
// the numbers consistent so that the tests can check exact values. Tests that need another IP add
// it to the returned copy.
Inputs hostile_run() {
    Inputs run;
    IpStats s = testing::ip_stats(1234567, 1000000);
    s.spf_aligned = 900000;
    s.dkim_aligned = 999999;
    s.orgs = {EVIL_ORG};
    s.domains = {EVIL_DOMAIN};
    s.dates = {"2024-01-01", "2024-01-02"};
    s.dispositions[EVIL_ORG] = 1234567;
    // The day's passes and failures add up to its messages: 1000000 + 234567 = 1234567.
    s.history = {{"2024-01-01", 1234567, 1000000, 234567}};
    s.flags = {"multi-domain"};
    run.agg.by_ip[EVIL_IP] = s;
    run.agg.by_ip["10.0.0.1"] = testing::ip_stats(5, 5);
    // Written by hand as the sum of the two IPs: 1234567 + 5 messages, 1000000 + 5 passes, 234567
    // + 0 failures. The sixth and ninth numbers are the SPF and DKIM aligned counts. Nothing
    // recomputes them, so a change to an IP above has to be carried over here and into the
    // expected texts.
    run.agg.totals = {1234572, 1000005, 234567, 0, 0, 900000, 0, 0, 999999};
    run.agg.by_org[EVIL_ORG] = {1234572, 1000005, 234567};
    run.agg.by_domain[EVIL_DOMAIN] = {1234572, 1000005, 234567, 0, 0, 0, 0, "<none>"};
    run.agg.timeline["2024-01-01"] = {1234572, 1000005, 234567};
    run.geo[EVIL_IP] = GeoInfo{"C<&>", "", "R\"", EVIL_ISP, EVIL_ISP, "", "AS'1"};
    run.rdns[EVIL_IP] = RdnsName{EVIL_HOST, true};
    // The group is made from the aggregate, so by_ip has to be filled before this line.
    run.groups = {testing::group(EVIL_SENDER, "esp", "<e>", {EVIL_IP}, run.agg)};
    // The group is not given the rdns map, so the host on its detail entry has to be set
    // separately for the sender card to show it.
    run.groups[0].ip_details[0].rdns = EVIL_HOST;
    run.groups[0].flags = {"multi-domain"};
    run.recs = {{1, EVIL_TITLE, EVIL_ISP, EVIL_ORG}};
    run.dns.looked_up = true;
    run.dns.spf = EVIL_HOST;
    run.groups[0].fail_reasons = {{"SPF fail for " + EVIL_ORG, 234567}};
    DomainImpact d;
    d.domain = EVIL_DOMAIN;
    d.policy = EVIL_ORG;
    d.stopped = d.from_known = 234567;
    d.services = {{EVIL_SENDER, 234567, 0}};
    d.fix_first = {EVIL_SENDER};
    run.impact = {d};
    return run;
}

// The default time is a fixed text, so pages can be compared exactly. The 3 and 7 are the file and
// record counts that NumbersAndCounts expects.
RunResults results_of(const Inputs& run, std::string_view domain, std::string_view generated = "2025-03-07 14:05 UTC") {
    return {domain, generated, 3, 7, run.agg, run.geo, run.rdns, run.groups, run.recs, run.impact,
            nullptr, nullptr, nullptr, &run.dns};
}

// The summary is a fixed piece of markup and must reach the page as it is, not escaped.
PageValues values_of(const Inputs& run, std::string_view domain) {
    return page_values(results_of(run, domain), "<p>summary</p>");
}

std::string lower(std::string_view s) { return lower_ascii(s); }

// Every capture of `pattern` in the page.
std::vector<std::string> captures(const std::string& page, const std::string& pattern) {
    std::vector<std::string> out;
    // The regex needs a name of its own because the iterators keep a pointer to it; a temporary
    // would be gone before the loop ran.
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(page.begin(), page.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

TEST(PageValues, NumbersAndCounts) {
    Inputs run = hostile_run();
    // The extra IP raises unique_ips to 3, but the totals stay as hostile_run set them, so
    // total_messages is still 1,234,572.
    run.agg.by_ip["10.0.0.2"] = testing::ip_stats(1, 0);
    run.agg.by_ip["10.0.0.2"].flags = {"high-fail", "multi-domain", "total-fail"};  // one IP, however many flags
    const PageValues v = values_of(run, "all domains");
    // Has to change whenever a placeholder value is added or removed. MINI_TEMPLATE uses 23 of the
    // names and leaves out changes_html.
    EXPECT_EQ(24u, v.size());
    EXPECT_EQ("", v.at("changes_html")) << "a run that looked for no changes has no section";
    const std::pair<std::string, std::string> want[] = {
        {"domain", "all domains"},   {"generated", "2025-03-07 14:05 UTC"}, {"file_count", "3"},
        {"record_count", "7"},       {"summary", "<p>summary</p>"},         {"total_messages", "1,234,572"},
        {"total_pass", "1,000,005"}, {"total_fail", "234,567"},             {"total_spf_aln", "900,000"},
        {"total_dkim_aln", "999,999"}, {"unique_ips", "3"},                 {"sender_count", "1"},
        {"suspicious_ips", "2"},
    };
    for (const auto& [name, value] : want) EXPECT_EQ(value, v.at(name)) << name;
    EXPECT_EQ("0", values_of(Inputs{}, "x").at("suspicious_ips"));
    // The CSV goes into the script as a JSON string literal with its own quotes, which is why the
    // template puts none around it.
    EXPECT_EQ(json_string(build_csv_data(run.agg, run.geo, run.rdns, run.groups)), v.at("csv_data"));
}

// Hostile texts from reports and lookups show literally in every place and never end a script element.
TEST(Page, OutsideTextsAreEscapedEverywhere) {
    const Inputs run = hostile_run();
    const std::string page = fill_template(MINI_TEMPLATE, values_of(run, EVIL_DOMAIN));

    // The two of the template and the Chart.js element.
    EXPECT_EQ(3u, count_of(lower(page), "<script"));
    // The page is lowercased first so that the </SCRIPT > in EVIL_HOST would be counted too.
    EXPECT_EQ(3u, count_of(lower(page), "</script"));
    for (const std::string& raw : {EVIL_DOMAIN, EVIL_ORG, EVIL_IP, EVIL_HOST, EVIL_ISP, EVIL_SENDER, EVIL_TITLE})
        EXPECT_EQ(std::string::npos, page.find(raw)) << raw;
    EXPECT_EQ(std::string::npos, page.find("<img"));
    EXPECT_EQ(std::string::npos, page.find("<b>"));

    // Markup: the texts read back exactly once unescaped.
    const std::pair<std::string, std::string> cells[] = {
        {"<title>VelmoraKIST — ([^<]*)</title>", EVIL_DOMAIN},
        {"<h1><span>([^<]*)</span></h1>", EVIL_DOMAIN},
        {"<span class=\"sender-ip\">([^<]*)</span>", EVIL_IP},
        {"<span class=\"sender-ip-rdns\">([^<]*)</span>", EVIL_HOST},
        {"<div class=\"sender-name\">([^<]*)</div>", EVIL_SENDER},
        {"<div class=\"rec-title\">([^<]*)</div>", EVIL_TITLE},
        {"<div class=\"rec-action\">→ ([^<]*)</div>", EVIL_ORG},
        {"<div class=\"dns-value\">([^<]*)</div>", EVIL_HOST},
        {"<strong style='color:var\\(--text\\)'>([^<]*)</strong>", EVIL_DOMAIN},
        {"<footer>DMARC Dashboard &nbsp;·&nbsp; ([^<]*) &nbsp;", EVIL_DOMAIN},
    };
    // Each pattern captures up to the next <, so an unescaped text would not match its cell at
    // all. Unescaping once also catches double escaping: &amp;lt; would read back as &lt; and
    // differ from the original.
    for (const auto& [pattern, text] : cells) {
        const auto found = captures(page, pattern);
        ASSERT_FALSE(found.empty()) << pattern;
        EXPECT_EQ(text, html_unescape(found.front())) << pattern;
    }

    // Script data: JSON strings that parse back to the very texts, with no "<" anywhere inside.
    const auto script_value = [&](std::string_view from, std::string_view to) {
        // Returns what lies between two pieces of the template. The markers include its line
        // breaks, so MINI_TEMPLATE and these calls have to change together.
        const std::size_t at = page.find(from) + from.size();
        return page.substr(at, page.find(to, at) - at);
    };
    const std::string data_json = script_value("const DATA = JSON.parse(", ");\nconst CSV_DATA = ");
    const std::string csv_json = script_value("const CSV_DATA = ", ";\nconst IP_DATA = ");
    const std::string ip_json = script_value("const IP_DATA = JSON.parse(", ");\n</script>");
    for (const std::string* json : {&data_json, &csv_json, &ip_json}) EXPECT_EQ(std::string::npos, json->find_first_of("<>&"));
    // Parsed twice, as the browser does it: the first pass decodes the string literal, the second
    // the JSON document inside it. The CSV below is plain text and needs only the first pass.
    const ordered_json data = ordered_json::parse(ordered_json::parse(data_json).get<std::string>());
    EXPECT_EQ(1234572, data.at("by_org").at(EVIL_ORG).at("count"));
    EXPECT_EQ("<none>", data.at("by_domain").at(EVIL_DOMAIN).at("policy"));
    EXPECT_EQ(build_csv_data(run.agg, run.geo, run.rdns, run.groups), ordered_json::parse(csv_json).get<std::string>());
    const ordered_json ips = ordered_json::parse(ordered_json::parse(ip_json).get<std::string>());
    // EVIL_IP leads with 1234567 messages against 5, and the first two columns are the IP and its
    // host. The other texts are looked up in the separate strings array.
    EXPECT_EQ(EVIL_IP, ips.at("rows").at(0).at(0));
    EXPECT_EQ(EVIL_HOST, ips.at("rows").at(0).at(1));
    for (const std::string& text : {EVIL_SENDER, EVIL_ORG, EVIL_DOMAIN, EVIL_ISP, std::string("C<&>"), std::string("AS'1")})
        EXPECT_NE(ips.at("strings").end(), std::find(ips.at("strings").begin(), ips.at("strings").end(), text)) << text;

    // Only EVIL_IP carries a flag, hence the 1. These values sit between quotes that belong to the
    // template.
    EXPECT_NE(std::string::npos, page.find("const STATUS_NUMBERS = [\"1\", \"1,000,005\", \"234,567\"];"));
}

// The real template, once it has been written: every placeholder filled, no script element added or cut short.
TEST(Page, RealTemplateIsFilledSafely) {
    if (assets::page_html().empty()) GTEST_SKIP() << "page.html is still empty";
    const PageValues includes = page_includes();
    // The template, its includes and the chart tag joined without any run data. It is never a
    // working page; it only gives the number of script tags that the filled page may have, so one
    // more or one less means that data opened or closed an element.
    std::string bare = std::string(assets::page_html());
    for (const auto& [name, text] : includes) bare += text;
    bare += chart_script(false);

    const Inputs run = hostile_run();
    const std::string page = fill_template(assets::page_html(), values_of(run, EVIL_DOMAIN), includes);
    // Looks for any placeholder left unfilled.
    EXPECT_FALSE(std::regex_search(page, std::regex("\\{\\{[a-z_]+\\}\\}")));
    EXPECT_EQ(count_of(lower(bare), "</script"), count_of(lower(page), "</script"));
    EXPECT_EQ(count_of(lower(bare), "<script"), count_of(lower(page), "<script"));
    for (const std::string& raw : {EVIL_DOMAIN, EVIL_ORG, EVIL_IP, EVIL_HOST, EVIL_ISP, EVIL_SENDER, EVIL_TITLE})
        EXPECT_EQ(std::string::npos, page.find(raw)) << raw;
    EXPECT_NE(std::string::npos, page.find("const STATUS_NUMBERS = [\"1\", \"1,000,005\", \"234,567\"];"));
    // The document sits inside a string literal, so its own quotes must appear with a backslash
    // before them.
    EXPECT_NE(std::string::npos, page.find("const DATA = JSON.parse(\"{\\\"totals\\\": "));
    EXPECT_NE(std::string::npos, page.find("const IP_DATA = JSON.parse(\"{\\\"fields\\\": [\\\"ip\\\", "));
    EXPECT_NE(std::string::npos, page.find("const CSV_DATA = \"sender_name,"));
}

TEST(ChartScript, CdnTagByDefaultInlineLibraryWhenSelfContained) {
    // The address and the integrity hash belong together: a browser refuses the script if the file
    // does not match the hash, so a version change has to update both.
    EXPECT_EQ("<script src=\"https://cdn.jsdelivr.net/npm/chart.js@4.4.1/dist/chart.umd.js\" "
              "integrity=\"sha384-dug+JxfBvklEQdJ4AYuBBAIScUz0bVN73xpy273gcAwHjb3qI0fXmuYNaNfdyYJG\" "
              "crossorigin=\"anonymous\"></script>",
              chart_script(false));
    const std::string inline_tag = chart_script(true);
    const std::string_view lib = assets::chart_umd_js();
    // Ties the built-in library to the same version that the CDN address names.
    EXPECT_TRUE(lib.starts_with("/*!\n * Chart.js v4.4.1\n"));
    EXPECT_EQ("<script>\n" + std::string(lib) + "\n</script>", inline_tag);  // the build checked it needs no change
    EXPECT_EQ(1u, count_of(lower(inline_tag), "</script"));

    // Inside a script element, </script ends it in any case, and <!-- can change how later tags
    // are read. A backslash after the < breaks both, and within a JavaScript string it leaves the
    // value as it was. The incomplete </scrip and the lone < check that text ending in the middle
    // of a match comes through unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a = '</script>';", "a = '<\\/script>';"},
        {"'</SCRIPT ' + '</Script>'", "'<\\/SCRIPT ' + '<\\/Script>'"},
        {"s = '<!-- x -->'", "s = '<\\!-- x -->'"},
        {"a</scrip", "a</scrip"},
        {"x < y; /script/.test(z) <", "x < y; /script/.test(z) <"},
        {"<", "<"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(want, inline_script_text(in)) << in;
}

TEST(ChartScript, SelfContainedPageLoadsNothingFromElsewhere) {
    const Inputs run = hostile_run();
    // The flag goes to both page_values, for the chart library, and page_includes, for the font
    // import; the page needs both to load nothing from outside.
    const PageValues values = page_values(results_of(run, "x"), "<p>summary</p>", true);
    const std::string page = fill_template(assets::page_html(), values, page_includes(true));
    // The baseline for the size check at the end, which swaps one chart element for the other and
    // takes off the first line of the stylesheet, its line break included. That sum holds only
    // while each appears once in the page.
    const std::string normal = fill_template(assets::page_html(), values_of(run, "x"), page_includes());
    // Shows that the import is there by default, so its absence below means something.
    EXPECT_NE(std::string::npos, normal.find("@import url('https://fonts.googleapis.com/"));
    EXPECT_EQ(std::string::npos, page.find("@import"));
    EXPECT_EQ(std::string::npos, page.find(" src=\"http"));
    EXPECT_NE(std::string::npos, page.find(std::string(assets::chart_umd_js())));
    // Apart from the library and the font import, the two pages are the same.
    EXPECT_EQ(normal.size() - chart_script(false).size() + chart_script(true).size() -
                  (assets::page_css().find('\n') + 1),
              page.size());
}

TEST(BuildHtml, WritesThePageAndReportsWriteFailures) {
    namespace fs = std::filesystem;
    // The process id keeps test runs at the same time apart, and remove_all clears what an earlier
    // process with the same id may have left.
    const fs::path dir = fs::temp_directory_path() / ("vk_build_html_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const Inputs run = hostile_run();
    const fs::path out = dir / "report.html";
    // The page carries the run's time, the one its results document and domain index carry, not its own.
    build_html(results_of(run, "x.example", "1999-12-31 23:59 UTC"), out);
    ASSERT_TRUE(fs::is_regular_file(out));
    // Binary mode, so the bytes are compared as they were written.
    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string page = ss.str();
    if (!assets::page_html().empty()) {
        EXPECT_NE(std::string::npos, page.find(build_summary(run.agg, "x.example", run.groups)));
        EXPECT_NE(std::string::npos, page.find("1999-12-31 23:59 UTC")) << "the run's time";
        // The run's time is in 1999, so any time from 20xx must have come from a clock. The dates
        // in the run's data have no hour and do not match.
        EXPECT_FALSE(std::regex_search(page, std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9] UTC")))
            << "a time of the page's own";
    }
    // One entry means that writing the page left no other file beside it.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir), fs::directory_iterator()));

    // The parent directory does not exist: build_html must report that by throwing, not create it
    // or return quietly.
    EXPECT_THROW(build_html(results_of(run, "x.example"), dir / "missing" / "report.html"),
                 std::runtime_error);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace vk
