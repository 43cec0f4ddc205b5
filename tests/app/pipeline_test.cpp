// The pipeline's lines and the written page, end to end through the real binary on samples/.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/pipeline.h"
#include "common/errors.h"
#include "enrich/local_services.h"
#include "run_binary.h"

namespace vk {
namespace {

using testing::run_binary;
using testing::slurp;
using testing::TempDir;

// Built from the VK_SOURCE_DIR macro, so the folder does not depend on the directory the test is
// started from.
const std::string kSamples = std::string(VK_SOURCE_DIR) + "/samples";

// Returns the text between "const NAME = " and the next semicolon that ends a line, so a semicolon
// inside the value does not cut it short. For "const X = 5;\n" it gives "5". An unknown name gives
// an empty string; with no terminator, substr clamps the count and returns the rest of the page.
std::string script_value(const std::string& page, const std::string& name) {
    std::string start = "const " + name + " = ";
    auto b = page.find(start);
    if (b == std::string::npos) return {};
    b += start.size();
    auto e = page.find(";\n", b);
    return page.substr(b, e - b);
}

TEST(Pipeline, SamplesRunPrintsEveryStageAndWritesThePage) {
    TempDir tmp;
    const std::string out_path = (tmp.path / "report.html").string();
    auto r = run_binary({kSamples, "--no-geo", "--no-rdns", "--no-dns", "--output", out_path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");

    // The numbers tie together, so a changed sample moves several lines at once: the per-file
    // counts 3+4+4+4+2+2 give 19 records, 1,112 passes and 253 failures give 1,365 messages,
    // 1,112/1,365 is shown as 81%, and the stopped counts 132 and 121 add up to the 253 failures.
    const std::string expected_middle =
        "Found 6 file(s)\u2026\n"
        "  \u2192 enterprise.protection.outlook.com!example.org!1704240000!1704326399.zip\n"
        "     3 record(s)\n"
        "  \u2192 google.com!example.com!1704067200!1704153599.xml\n"
        "     4 record(s)\n"
        "  \u2192 google.com!example.com!1704153600!1704239999.xml.gz\n"
        "     4 record(s)\n"
        "  \u2192 mail.example.net!example.com!1704326400!1704412799.xml\n"
        "     4 record(s)\n"
        "  \u2192 mail.example.net-2024-01-05.eml\n"
        "     mail.example.net-2024-01-05.eml \u203a mail.example.net!example.com!1704326400!1704412799.xml.gz: "
        "2 record(s)\n"
        "  \u2192 yahoo.com!example.org!1704240000!1704326399.xml\n"
        "     2 record(s)\n"
        "\nAggregating 19 records\u2026\n"
        "  Messages   : 1,365\n"
        "  DMARC Pass : 1,112   Fail: 253\n"
        "  SPF aligned: 1,016   DKIM aligned: 1,104\n"
        "  Unique IPs : 11\n"
        "  Domains    : example.org, example.com\n"
        "\nIdentifying senders\u2026\n"
        "  \u2753 Unknown                           1,365 msgs  81% pass  11 IP(s)\n"
        "\nBuilding recommendations\u2026\n"
        "  \U0001F534 Upgrade DMARC policy from p=none\n"
        "  \U0001F7E1 Low SPF alignment rate\n"
        "  \U0001F535 Consider moving to p=reject\n"
        "  \u2696  example.org at p=reject: 132 msgs stopped \u2014 0 from known services, 132 from unknown senders\n"
        "  \u2696  example.com at p=reject: 121 msgs stopped \u2014 0 from known services, 121 from unknown senders; "
        "12 of them already let through by receivers\n"
        "\nBuilding HTML \u2192 " + out_path + "\n";
    // Whatever is printed before the file count is left out of the comparison; from there on the
    // text must match without a gap. The assertion has to come first, because substr with npos as
    // its start throws.
    auto pos = r.out.find("Found 6 file(s)");
    ASSERT_NE(pos, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(pos, expected_middle.size()), expected_middle);

    // The expected size comes from the file on disk, as page sizes are not pinned here. The
    // division drops the remainder, so 2,047 bytes are expected as 1 KB.
    const auto size = std::filesystem::file_size(out_path);
    const std::string tail = "\u2713 Done! (" + std::to_string(size / 1024) + " KB)\n" +
                             "\n\u2713 Report saved to: " + out_path + "\n";
    // The sizes are unsigned: without this check, an output shorter than the tail would make the
    // subtraction below wrap round and substr throw.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);

    const std::string page = slurp(out_path);
    EXPECT_EQ(page.find("{{"), std::string::npos) << "a placeholder survived";
    EXPECT_TRUE(page.ends_with("</html>"));
    // DATA is handed over as a JSON string that the page parses.
    const std::string data_text = script_value(page, "DATA");
    // The slice below relies on this exact wrapping, hence an assertion that ends the test rather
    // than an expectation that lets it go on.
    ASSERT_TRUE(data_text.starts_with("JSON.parse(") && data_text.ends_with(")")) << data_text;
    // "JSON.parse(" is 11 characters and the closing bracket one more, hence 11 and size - 12: of
    // JSON.parse("{}"), 16 characters long, the 4 characters "{}" with their quotes remain. The
    // inner parse undoes the string literal's escapes, the outer one reads the resulting text as
    // an object.
    auto data = nlohmann::json::parse(nlohmann::json::parse(data_text.substr(11, data_text.size() - 12)).get<std::string>());
    EXPECT_EQ(data["totals"]["messages"], 1365);
    // Six reports read, one of them carried by a mail.
    EXPECT_NE(page.find("6 report files"), std::string::npos);
    auto csv = nlohmann::json::parse(script_value(page, "CSV_DATA"));
    ASSERT_TRUE(csv.is_string());
    // rfind with position 0 can match only at the very start, so this checks the header's first
    // columns without searching the whole text.
    EXPECT_EQ(csv.get<std::string>().rfind("sender_name,sender_category,source_ip,", 0), 0u);
    // The line breaks on both sides pin the row as a whole, so an extra column at either end fails
    // the test. They also fix CRLF as the row ending.
    EXPECT_NE(csv.get<std::string>().find("\r\nUnknown,unknown,198.51.100.20,,,,,example.org,Enterprise Outlook|Yahoo,2024-01-03,406,406,0,100,406,406,none,single-day-spike\r\n"), std::string::npos) << csv;
}

// A small folder whose JSON results are known by hand: one domain, a passing and a failing IP.
TEST(Pipeline, JsonResultsOfASmallReport) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path / "in");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the binary reads it. The two records make 90 + 10 = 100 messages, and the escaped
    // organisation name has to come back as "Rx <Org>" in the results.
    std::ofstream(tmp.path / "in" / "r.xml") << R"(<feedback>
  <report_metadata><org_name>Rx &lt;Org&gt;</org_name><report_id>1</report_id>
    <date_range><begin>1704067200</begin><end>1704153599</end></date_range></report_metadata>
  <policy_published><domain>example.com</domain><p>none</p></policy_published>
  <record><row><source_ip>192.0.2.1</source_ip><count>90</count>
      <policy_evaluated><disposition>none</disposition><dkim>pass</dkim><spf>pass</spf></policy_evaluated></row>
    <identifiers><header_from>example.com</header_from></identifiers>
    <auth_results><dkim><domain>example.com</domain><selector>s1</selector><result>pass</result></dkim></auth_results></record>
  <record><row><source_ip>192.0.2.2</source_ip><count>10</count>
      <policy_evaluated><disposition>none</disposition><dkim>fail</dkim><spf>fail</spf>
        <reason><type>mailing_list</type></reason></policy_evaluated></row>
    <identifiers><header_from>example.com</header_from></identifiers>
    <auth_results><spf><domain>example.com</domain><result>softfail</result></spf></auth_results></record>
</feedback>)";
    const std::string json_path = (tmp.path / "results.json").string();
    auto r = run_binary({(tmp.path / "in").string(), "--no-geo", "--no-rdns", "--no-dns", "--output",
                         (tmp.path / "r.html").string(), "--json", json_path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Writing JSON \u2192 " + json_path +
                         "\n\u26a0  Senders not identified: lookups were off \u2014 the verdicts say \"Not known\" "
                         "where that matters\n\u2713 Done!"),
              std::string::npos)
        << r.out;

    const std::string text = slurp(json_path);
    EXPECT_EQ(text.find_first_of("<>&"), std::string::npos);  // written as \u escapes, like the page's data
    // ordered_json keeps the keys in the order they were written; plain json would sort them and
    // hide a change of order.
    const auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // Comparing whole vectors fixes both which top-level keys exist and their order, so adding,
    // renaming or moving one means changing this list.
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "generated", "domain", "file_count", "record_count", "totals",
                                              "by_ip", "by_domain", "by_org", "timeline", "sender_groups",
                                              "recommendations", "policy_impact"}));
    EXPECT_EQ(j["schema"], 1);
    EXPECT_EQ(j["domain"], "all domains");
    EXPECT_EQ(j["record_count"], 2);
    EXPECT_EQ(j["totals"]["messages"], 100);
    EXPECT_EQ(j["totals"]["fail"], 10);
    EXPECT_EQ(j["by_org"]["Rx <Org>"]["count"], 100);
    // Since j is const, operator[] cannot add a missing key; the address has to be present in
    // by_ip.
    const auto& bad = j["by_ip"]["192.0.2.2"];
    EXPECT_EQ(bad["sender"], "Unknown");
    // The same 10 messages count under each of the three reasons, so the reasons' totals are not
    // meant to add up to the failures. They come from the second record: its softfail SPF result,
    // its lack of a dkim result, and the mailing_list reason given with disposition none.
    EXPECT_EQ(bad["fail_reasons"], nlohmann::ordered_json::parse(R"([
        {"reason": "SPF softfail for example.com", "messages": 10},
        {"reason": "No DKIM signature", "messages": 10},
        {"reason": "Receiver applied none: mailing_list", "messages": 10}])"));
    // All 10 failed both checks, yet the receiver's disposition was none, so they count as let
    // through.
    EXPECT_EQ(bad["fail_by_domain"]["example.com"]["let_through"], 10);
    EXPECT_TRUE(j["by_ip"]["192.0.2.1"]["fail_reasons"].empty());
    EXPECT_EQ(j["sender_groups"][0]["name"], "Unknown");
    // The passing and the failing address fall into the same Unknown group; only the failing one
    // brings reasons, so the group has the same three.
    EXPECT_EQ(j["sender_groups"][0]["fail_reasons"].size(), 3u);
    EXPECT_EQ(j["recommendations"][0]["title"], "Upgrade DMARC policy from p=none");
    // Lookups are off here too, yet the verdict is Ready: all 10 stopped messages were already let
    // through by the receiver, which leaves 0 unidentified. The objects are compared as
    // ordered_json, so the order of their keys counts as well.
    EXPECT_EQ(j["policy_impact"], nlohmann::ordered_json::parse(R"([{"domain": "example.com", "policy": "none",
        "messages": 100, "stopped": 10, "from_known_services": 0, "services": [], "from_unknown_senders": 10,
        "let_through": {"known_services": 0, "unknown_senders": 10}, "ready": true, "unidentified": 0,
        "verdict": "Ready for p=reject",
        "fix_first": []}])"));

    // A JSON path that cannot be written fails the run before it reads anything, and leaves no file.
    auto failed = run_binary({(tmp.path / "in").string(), "--no-geo", "--no-rdns", "--no-dns", "--output",
                              (tmp.path / "r2.html").string(), "--json", (tmp.path / "no" / "x.json").string()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("Cannot write " + (tmp.path / "no" / "x.json").string()), std::string::npos)
        << failed.err;
    EXPECT_FALSE(std::filesystem::exists(tmp.path / "r2.html"));
    // The first run's results must still be there byte for byte after the failed run.
    EXPECT_EQ(slurp(json_path), text);
}

// With lookups off, or pointed at a service that cannot be reached, no failing sender is named: the samples'
// domains are "Not known", never "Ready", and the run's end says why.
TEST(Pipeline, UnnamedSendersMakeTheVerdictNotKnown) {
    // One way of leaving senders unnamed: the flags and environment that cause it, and the reason
    // expected both in the console's warning and in each verdict.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string reason;
    };
    const std::string closed = "127.0.0.1:" + std::to_string(testing::closed_port());
    // The first case switches geolocation off. The second leaves it on but points it at the closed
    // address, so the lookup is tried and fails; that is why the two reasons differ.
    const std::vector<Case> cases = {
        {{"--no-geo", "--no-rdns"}, {}, "lookups were off"},
        {{"--no-rdns"}, {"VELMORAKIST_GEO_HOST=" + closed}, "lookups failed"},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        const std::string json_path = (tmp.path / "r.json").string(), page_path = (tmp.path / "r.html").string();
        std::vector<std::string> args = {kSamples, "--no-dns", "--no-cache", "--output", page_path, "--json", json_path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_binary(args, {}, c.env);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("\u26a0  Senders not identified: " + c.reason +
                             " \u2014 the verdicts say \"Not known\" where that matters\n\u2713 Done!"),
                  std::string::npos)
            << r.out;
        const auto j = nlohmann::json::parse(slurp(json_path));
        // The loop below indexes this array by position, so its size has to be settled first.
        ASSERT_EQ(j["policy_impact"].size(), 2u);
        // example.com's 12 failures that receivers let through are forwarding, not unknown senders.
        const std::vector<std::pair<std::string, std::string>> want = {
            {"example.org", "Not known: 132 messages from senders that could not be identified (" + c.reason + ")"},
            {"example.com", "Not known: 109 messages from senders that could not be identified (" + c.reason + ")"}};
        // Matching by index also fixes the order: example.org with 132 stopped messages comes
        // before example.com with 121. For example.com the verdict counts 121 - 12 = 109.
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(j["policy_impact"][i]["domain"], want[i].first);
            EXPECT_EQ(j["policy_impact"][i]["verdict"], want[i].second);
            EXPECT_EQ(j["policy_impact"][i]["ready"], false);
        }
        const std::string page = slurp(page_path);
        EXPECT_NE(page.find("<div class=\"impact-verdict\">? " + want[1].second + "</div>"), std::string::npos);
        // Searches the whole page, so no other section may call a domain ready while its verdict
        // says otherwise.
        EXPECT_EQ(page.find("Ready for p=reject"), std::string::npos);
    }
}

// Reports without a date range put the period's start at 1970-01-01: the console and the summary say how many.
TEST(Pipeline, ReportsWithoutADateRangeAreCountedBesideThePeriod) {
    TempDir tmp;
    // Works on a copy, so the extra report never lands in the shared samples that other tests
    // count.
    std::filesystem::copy(kSamples, tmp.path / "in");
    // This report has no date_range element, which moves only the start of the period: the end
    // stays 2024-01-04, the day of the newest sample (1704326400 to 1704412799).
    std::ofstream(tmp.path / "in" / "undated.xml") << R"(<feedback>
  <report_metadata><org_name>Small ISP</org_name><report_id>u1</report_id></report_metadata>
  <policy_published><domain>example.com</domain><p>none</p></policy_published>
  <record><row><source_ip>192.0.2.1</source_ip><count>4</count>
      <policy_evaluated><disposition>none</disposition><dkim>pass</dkim><spf>pass</spf></policy_evaluated></row>
    <identifiers><header_from>example.com</header_from></identifiers></record>
</feedback>)";
    const std::string page_path = (tmp.path / "r.html").string();
    auto r = run_binary({(tmp.path / "in").string(), "--no-geo", "--no-rdns", "--no-dns", "--output", page_path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  Domains    : example.org, example.com\n"
                         "  \u26a0  1 report(s) without a date range are dated 1970-01-01\n"),
              std::string::npos)
        << r.out;
    const std::string page = slurp(page_path);
    EXPECT_NE(page.find("Reports covering <strong>1970-01-01 to 2024-01-04</strong> were analysed."),
              std::string::npos);
    EXPECT_NE(page.find("1 report(s) without a date range are dated 1970-01-01."), std::string::npos);
}

// The console text and the page of one run in this process; the page without its two clock times.
std::pair<std::string, std::string> run_in_process(const std::string& folder, const std::string& page,
                                                   unsigned workers) {
    std::ostringstream console;
    // The log callback and anything written straight to std::cout end up in the same buffer, so
    // their relative order is captured too. The old buffer must be put back before this function
    // ends, or std::cout would point at a destroyed stream.
    std::streambuf* const saved = std::cout.rdbuf(console.rdbuf());
    RunOptions opts;
    opts.folder = folder;
    opts.output = page;
    opts.no_geo = opts.no_rdns = opts.no_dns = true;
    opts.workers = workers;
    // Both ways out restore std::cout, and the bare throw passes the original exception on
    // unchanged.
    try {
        run_report(opts, [&console](const std::string& text, LogTag) { console << text; });
    } catch (...) {
        std::cout.rdbuf(saved);
        throw;
    }
    std::cout.rdbuf(saved);
    // Matches minute-precision stamps such as "2024-01-05 13:07 UTC". Two runs can fall on either
    // side of a minute, which would otherwise make equal pages differ.
    static const std::regex clock("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} UTC");
    return {console.str(), std::regex_replace(slurp(page), clock, "CLOCK")};
}

TEST(Pipeline, ReadingOnSeveralThreadsChangesNoLineAndNoByteOfThePage) {
    std::vector<std::string> folders = {kSamples};
    // The corpus is optional: where its directory does not exist, the test compares the samples
    // alone.
    if (std::filesystem::is_directory(VK_CORPUS)) folders.push_back(VK_CORPUS);
    TempDir tmp;
    // Both runs write to the same path, because the path is printed on the console and would make
    // the texts differ. Each page is read into memory before the next run overwrites it.
    const std::string page = (tmp.path / "report.html").string();
    for (const std::string& folder : folders) {
        const auto [one_console, one_page] = run_in_process(folder, page, 1);
        const auto [many_console, many_page] = run_in_process(folder, page, 4);
        // Guards against a hollow pass in which both runs print nothing and therefore agree.
        EXPECT_NE(std::string::npos, one_console.find("Aggregating")) << one_console;
        EXPECT_EQ(one_console, many_console) << folder;
        // A plain truth check keeps a failure message short; EXPECT_EQ would print both pages in
        // full.
        EXPECT_TRUE(one_page == many_page) << folder << ": the pages differ";
    }
}

TEST(Pipeline, FailedRunLeavesAnEarlierReportIntact) {
    TempDir tmp;
    const auto out_path = tmp.path / "report.html";
    std::ofstream(out_path) << "earlier report";
    // The output's folder does not exist, so the page cannot be written.
    auto r = run_binary({kSamples, "--no-geo", "--no-rdns", "--no-dns", "--output", (tmp.path / "no" / "r.html").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\n\u2717 Error: Cannot write " + (tmp.path / "no" / "r.html").string() +
                         ": No such file or directory\n");
    EXPECT_EQ(slurp(out_path), "earlier report");
    // The one entry is the earlier report, so the failed run left no partial file here and did not
    // create the missing folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path), {}), 1);
}

// The flag is raised by the callback while a stage's lines come in; the run stops before the next stage and
// writes no page.
TEST(Pipeline, CancelledRunStopsBeforeItsNextStep) {
    // raised_at must be the beginning of a single logged text, as it is matched with starts_with,
    // so the leading line breaks matter. next_stage is searched for in everything logged.
    const struct {
        std::string raised_at, next_stage;
    } cases[] = {
        {"  DNS    : ", "\nAggregating"},
        {"\nAggregating", "\nIdentifying senders"},
        {"\nIdentifying senders", "\nBuilding recommendations"},
        {"\nBuilding recommendations", "\nBuilding HTML"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raised_at);
        TempDir tmp;
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        RunOptions opts;
        opts.folder = kSamples;
        opts.output = (tmp.path / "r.html").string();
        opts.no_geo = opts.no_rdns = opts.no_dns = true;
        opts.cancel = cancel;
        std::string lines;
        auto log = [&](const std::string& text, LogTag) {
            lines += text;
            // The flag is set from inside the run's own callback, so the stage that logged this
            // text is still under way when the stop is requested.
            if (text.starts_with(c.raised_at)) cancel->store(true);
        };
        EXPECT_THROW(run_report(opts, log), RunCancelled);
        // Shows that the stop came from this case's line; without it, a reworded message could go
        // unnoticed.
        EXPECT_NE(lines.find(c.raised_at), std::string::npos) << lines;
        EXPECT_EQ(lines.find(c.next_stage), std::string::npos) << lines;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path), {}), 0);
    }
}

// A stop during the geolocation service's rate-limit wait ends the run at once, not after the 30 s it asked for.
TEST(Pipeline, StopDuringARateLimitWaitEndsTheRunAtOnce) {
    // Every request gets status 429 with X-Ttl: 30 and X-Rl: 0, so the run can only get on by
    // waiting.
    vk::testing::LocalHttpServer geo([](const vk::testing::Request&) {
        return vk::testing::Reply{429, "", std::chrono::milliseconds(0), false, "X-Ttl: 30\r\nX-Rl: 0\r\n"};
    });
    const char* saved = std::getenv("VELMORAKIST_GEO_HOST");
    // The value is copied because setenv may invalidate the pointer getenv returned; afterwards
    // the pointer serves only to tell whether the variable was set.
    const std::string saved_host = saved ? saved : "";
    ::setenv("VELMORAKIST_GEO_HOST", geo.host().c_str(), 1);
    TempDir tmp;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    RunOptions opts;
    opts.folder = kSamples;
    opts.output = (tmp.path / "r.html").string();
    opts.no_rdns = opts.no_dns = opts.no_cache = true;
    opts.cancel = cancel;
    std::ostringstream console;
    opts.console = &console;
    std::chrono::steady_clock::time_point raised{};
    std::string lines;
    auto log = [&](const std::string& text, LogTag) {
        lines += text;
        // Only the first waiting message raises the stop. A later one must not move the start
        // time, or the measured delay would come out too short.
        if (text.find("waiting") != std::string::npos && !cancel->load()) {
            cancel->store(true);
            raised = std::chrono::steady_clock::now();
        }
    };
    EXPECT_THROW(run_report(opts, log), RunCancelled);
    const auto took = std::chrono::steady_clock::now() - raised;
    // Restored before the assertion below, which would leave the function on failure and let the
    // fake host leak into later tests.
    if (saved) ::setenv("VELMORAKIST_GEO_HOST", saved_host.c_str(), 1); else ::unsetenv("VELMORAKIST_GEO_HOST");
    // Comes before the time check, since raised is still the clock's epoch if no waiting message
    // was seen and the duration would then mean nothing.
    ASSERT_TRUE(cancel->load()) << lines << console.str();
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(lines.find("Geolocation failed"), std::string::npos) << lines;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path), {}), 0);
}

// Lines written to the stage's console reach `on_line` as they come, so a test can act on one.
class WatchedConsole : public std::stringbuf {
public:
    explicit WatchedConsole(std::function<void(const std::string&)> on_line) : on_line_(std::move(on_line)) {}
    // Runs when the stream is flushed, not at each write, so unflushed text goes unseen until the
    // next flush. It hands over everything written so far rather than the newest line, so the
    // callback sees earlier lines again and has to cope with repeats.
    int sync() override {
        on_line_(str());
        return 0;
    }

private:
    std::function<void(const std::string&)> on_line_;
};

// A stop while DNS queries wait (reverse DNS, then the live SPF check) ends the run within 2 s, not at the queries'
// time-out.
TEST(Pipeline, StopDuringDnsQueriesEndsTheRunAtOnce) {
    vk::testing::TempDir dir;
    vk::testing::TestPki pki = vk::testing::make_test_pki(dir.path);
    std::ofstream(dir.path / "answers.json") << R"({"resolve": {"example.com": ["v=spf1 -all"]}})";
    vk::testing::FakeServices doh({"--answers", (dir.path / "answers.json").string(), "--cert", pki.cert, "--key", pki.key});
    // The DNS server stays silent for one sample address and for example.com, so a query for
    // either hangs until it is stopped or times out.
    vk::testing::FakeDns dns(dir.path, R"({"silent": ["192.0.2.10", "example.com"]})");
    struct Env {
        const char* name;
        std::string value;
        std::string saved{};
        // Tells a variable that was unset from one that was empty, so the first is removed again
        // and the second is set back to empty.
        bool had = false;
    } env[] = {{"VELMORAKIST_DNS_HOST", doh.host()},
               {"SSL_CERT_FILE", pki.ca},
               {"VELMORAKIST_RESOLV_CONF", dns.resolv_conf()}};
    for (Env& e : env) {
        const char* old = std::getenv(e.name);
        e.had = old != nullptr;
        e.saved = old ? old : "";
        ::setenv(e.name, e.value.c_str(), 1);
    }
    struct Case {
        const char* stage;
        bool no_rdns;
        const char* raised_at;  // the line that raises the stop
    };
    // The second case skips reverse DNS; otherwise the run would already wait there and not reach
    // the live SPF check promptly.
    const Case cases[] = {
        {"reverse DNS", false, "  Reverse DNS for "},
        {"live SPF", true, "Checking SPF live for "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        TempDir tmp;
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        std::chrono::steady_clock::time_point raised{};
        // Takes text from both the log callback and the watched console, so the trigger works
        // whichever way the stage prints its line. Once the flag is up, repeated text no longer
        // changes the start time.
        auto raise_on = [&](const std::string& text) {
            if (text.find(c.raised_at) != std::string::npos && !cancel->load()) {
                cancel->store(true);
                raised = std::chrono::steady_clock::now();
            }
        };
        WatchedConsole buf(raise_on);
        std::ostream console(&buf);
        RunOptions opts;
        opts.folder = kSamples;
        opts.output = (tmp.path / "r.html").string();
        opts.domain = "example.com";
        opts.no_geo = opts.no_cache = true;
        opts.no_rdns = c.no_rdns;
        opts.cancel = cancel;
        opts.console = &console;
        std::string lines;
        EXPECT_THROW(run_report(opts, [&](const std::string& text, LogTag) {
                         lines += text;
                         raise_on(text);
                     }),
                     RunCancelled);
        const auto took = std::chrono::steady_clock::now() - raised;
        ASSERT_TRUE(cancel->load()) << lines << buf.str();
        EXPECT_LT(took, std::chrono::seconds(2));
    }
    for (Env& e : env) {
        if (e.had)
            ::setenv(e.name, e.saved.c_str(), 1);
        else
            ::unsetenv(e.name);
    }
}

// A stop while a geolocation or DNS-over-HTTPS request waits for a server that never answers ends the run within
// 2 s, not at the request's own time-out, and is no failed lookup.
TEST(Pipeline, StopDuringARequestInFlightEndsTheRunWithinTwoSeconds) {
    vk::testing::LocalHttpServer silent([](const vk::testing::Request&) {
        vk::testing::Reply r;
        r.silent = true;
        return r;
    });
    // The geo flag switches on exactly one of the two services, so the request left hanging is the
    // one named by the variable.
    const struct {
        const char* variable;
        bool geo;
    } cases[] = {{"VELMORAKIST_GEO_HOST", true}, {"VELMORAKIST_DNS_HOST", false}};
    // Another test may have left a certificate file named that does not exist, which fails TLS before it waits.
    const char* cert = std::getenv("SSL_CERT_FILE");
    const std::string saved_cert = cert ? cert : "";
    ::unsetenv("SSL_CERT_FILE");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable);
        const char* saved = std::getenv(c.variable);
        const std::string saved_host = saved ? saved : "";
        ::setenv(c.variable, silent.host().c_str(), 1);
        TempDir tmp;
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        RunOptions opts;
        opts.folder = kSamples;
        opts.output = (tmp.path / "r.html").string();
        opts.no_rdns = opts.no_cache = true;
        opts.no_geo = !c.geo;
        opts.no_dns = c.geo;
        if (!c.geo) opts.domain = "example.com";
        opts.cancel = cancel;
        std::ostringstream console;
        opts.console = &console;
        // Raised once the request has been waiting a moment: the geolocation request has reached the server; the
        // DNS query (TLS, which the server never answers) has begun once its stage says so.
        std::atomic<bool> asking{false};
        std::chrono::steady_clock::time_point raised{};
        // A second thread has to raise the stop, because the run is blocked in its request and
        // logs nothing that a callback could react to.
        std::thread stopper([&] {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // Geolocation is ready once the server has recorded a request; the DNS case relies on
            // the logged stage alone. The 20 s limit keeps the thread from looping for ever if
            // neither happens.
            while (!asking.load() && (!c.geo || silent.requests().empty()) && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // Written before the flag is stored: a run that sees the flag also sees this time, so
            // it can be read after the exception without waiting for the join.
            raised = std::chrono::steady_clock::now();
            cancel->store(true);
        });
        std::string lines;
        auto log = [&](const std::string& text, LogTag) {
            lines += text;
            if (text.starts_with("\nFetching DNS records")) asking = true;
        };
        EXPECT_THROW(run_report(opts, log), RunCancelled);
        const auto took = std::chrono::steady_clock::now() - raised;
        // The thread uses locals of this loop pass by reference, and destroying a thread that has
        // not been joined ends the process.
        stopper.join();
        if (saved) ::setenv(c.variable, saved_host.c_str(), 1); else ::unsetenv(c.variable);
        ASSERT_TRUE(cancel->load()) << lines << console.str();
        EXPECT_LT(took, std::chrono::seconds(2));
        // A cancelled request must not be reported as a failed lookup, neither through the log
        // callback nor on the stage's own console.
        EXPECT_EQ(lines.find("failed"), std::string::npos) << lines;
        EXPECT_EQ(console.str().find("failed"), std::string::npos) << console.str();
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path), {}), 0);
    }
    // Nothing to do if the variable was not set before, since it has been unset from the start of
    // the loop.
    if (cert) ::setenv("SSL_CERT_FILE", saved_cert.c_str(), 1);
}

}  // namespace
}  // namespace vk
