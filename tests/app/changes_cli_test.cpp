// What changed since last time, through the real binary: console, page, JSON, metrics, webhook and exit status.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "enrich/local_services.h"
#include "run_binary.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using testing::run_binary;
using testing::RunResult;
using testing::slurp;
using testing::TempDir;

constexpr std::int64_t DAY = 86400;

struct Row {
    std::string ip;
    int count;
    bool pass;
};

void write_report(const fs::path& folder, const std::string& org, std::int64_t begin, const std::string& p,
                  const std::vector<Row>& rows) {
    std::string xml = "<?xml version=\"1.0\"?>\n<feedback><report_metadata><org_name>" + org +
                      "</org_name><email>r@" + org + "</email><report_id>" + org + "-" + std::to_string(begin) +
                      "</report_id><date_range><begin>" + std::to_string(begin) + "</begin><end>" +
                      std::to_string(begin + DAY - 1) +
                      "</end></date_range></report_metadata><policy_published><domain>example.com</domain><p>" + p +
                      "</p><pct>100</pct></policy_published>";
    for (const Row& r : rows) {
        const char* result = r.pass ? "pass" : "fail";
        xml += "<record><row><source_ip>" + r.ip + "</source_ip><count>" + std::to_string(r.count) +
               "</count><policy_evaluated><disposition>none</disposition><dkim>" + result + "</dkim><spf>" + result +
               "</spf></policy_evaluated></row><identifiers><header_from>example.com</header_from></identifiers>"
               "<auth_results><dkim><domain>example.com</domain><result>" + result +
               "</result></dkim><spf><domain>example.com</domain><result>" + result +
               "</result></spf></auth_results></record>";
    }
    xml += "</feedback>\n";
    std::ofstream(folder / (org + "!example.com!" + std::to_string(begin) + ".xml")) << xml;
}

// Forty days of one reporter and one sender, all passing under p=none; then, in the last days, a new failing
// sender (the pass rate falls), p=quarantine, and a second reporter that went quiet four days ago.
void write_history(const fs::path& folder) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::int64_t today = now / DAY * DAY;
    for (int back = 1; back <= 40; ++back) {
        std::vector<Row> rows{{"192.0.2.1", 20, true}};
        if (back <= 2) rows.push_back({"198.51.100.7", 30, false});
        write_report(folder, "google.com", today - back * DAY, back <= 3 ? "quarantine" : "none", rows);
    }
    for (int back = 4; back <= 6; ++back) write_report(folder, "yahoo.com", today - back * DAY, "none", {{"192.0.2.1", 1, true}});
}

const std::set<std::string> ALL_KINDS{"new_source", "pass_rate_down", "silent_reporter", "policy_changed"};

TEST(ChangesCli, EveryOutputTellsTheChanges) {
    TempDir dir;
    write_history(dir.path);
    vktest::LocalHttpServer hook([](const vktest::Request&) { return vktest::Reply{200, "ok"}; });
    const fs::path page = dir.path / "out" / "page.html", json = dir.path / "out" / "r.json",
                   prom = dir.path / "out" / "velmorakist.prom";
    fs::create_directories(page.parent_path());
    const RunResult r = run_binary({dir.path.string(), "--output", page.string(), "--no-geo", "--no-rdns",
                                    "--no-dns", "--json", json.string(), "--metrics", prom.string(), "--webhook",
                                    "http://" + hook.host() + "/hook", "--alert-exit"});
    ASSERT_EQ(3, r.status) << r.out << r.err;

    // Console: one flag line per change, after the recommendations, and the delivery.
    const std::size_t recs = r.out.find("Building recommendations");
    const std::size_t changed = r.out.find("\nWhat changed\u2026\n");
    ASSERT_NE(std::string::npos, changed) << r.out;
    EXPECT_LT(recs, changed);
    EXPECT_NE(std::string::npos, r.out.find("  \u2691  New source for example.com: Unknown (1 IP), 60 messages, 0.0% "
                                            "DMARC pass, first seen"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("  \u2691  yahoo.com stopped reporting for example.com")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Webhook: 4 change(s) sent\n")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find(hook.host())) << "the webhook URL is a secret";

    // JSON and webhook name the same four kinds.
    const auto doc = nlohmann::json::parse(slurp(json));
    std::set<std::string> kinds;
    for (const auto& c : doc.at("changes")) kinds.insert(c.at("kind").get<std::string>());
    EXPECT_EQ(ALL_KINDS, kinds);
    const auto requests = hook.requests();
    ASSERT_EQ(1u, requests.size());
    const auto sent = nlohmann::json::parse(requests[0].body);
    EXPECT_TRUE(sent.at("text").get<std::string>().starts_with("VelmoraKIST: 4 changes for all domains\n\u2022 "));
    EXPECT_EQ(doc.at("changes"), sent.at("changes"));

    // Page: the section opens the first tab; the chart data and the CSV know nothing of it.
    const std::string html = slurp(page);
    const std::size_t tab = html.find("<div class=\"tab-panel active\" id=\"tab-senders\"><section id=\"changes\"");
    EXPECT_NE(std::string::npos, tab);
    std::size_t cards = 0;
    for (std::size_t at = html.find("class=\"change-card\""); at != std::string::npos;
         at = html.find("class=\"change-card\"", at + 1))
        ++cards;
    EXPECT_EQ(4u, cards);
    const std::size_t data = html.find("const DATA = ");
    ASSERT_NE(std::string::npos, data);
    EXPECT_EQ(std::string::npos, html.find("new_source", data));

    // Metrics: what promtool accepts, with the new source counted.
    const std::string metrics = slurp(prom);
    EXPECT_NE(std::string::npos, metrics.find("velmorakist_new_sources{domain=\"example.com\"} 1\n")) << metrics;
    EXPECT_NE(std::string::npos, metrics.find("velmorakist_sources{domain=\"example.com\"} 2\n")) << metrics;
    if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
        EXPECT_EQ(0, std::system(("promtool check metrics < '" + prom.string() + "' >/dev/null 2>&1").c_str()));
    }
    for (const auto& e : fs::directory_iterator(prom.parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".velmorakist-")) << "a temporary file was left";
}

TEST(ChangesCli, AFailingWebhookNeverFailsTheRun) {
    TempDir dir;
    write_history(dir.path);
    // 404 is not retried, so the run does not wait out the back-off.
    vktest::LocalHttpServer hook([](const vktest::Request&) { return vktest::Reply{404, "no such hook"}; });
    const fs::path page = dir.path / "page.html";
    const RunResult r = run_binary({dir.path.string(), "--output", page.string(), "--no-geo", "--no-rdns", "--no-dns",
                                    "--webhook", "http://" + hook.host() + "/hook"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos,
              r.out.find("  \u26a0  Webhook failed after 1 attempt(s): HTTP status 404 \u2014 4 change(s) not sent; "
                         "the run goes on\n"))
        << r.out;
    EXPECT_TRUE(fs::exists(page));
    EXPECT_NE(std::string::npos, r.out.find("\u2713 Report saved to: "));
}

TEST(ChangesCli, NothingChangedNothingSentStatusZero) {
    TempDir dir;
    // Reports from long ago: nothing in the last days, nobody went quiet lately.
    write_report(dir.path, "google.com", 1704067200, "none", {{"192.0.2.1", 5, true}});
    vktest::LocalHttpServer hook([](const vktest::Request&) { return vktest::Reply{200, "ok"}; });
    const fs::path json = dir.path / "r.json";
    const RunResult r = run_binary({dir.path.string(), "--output", (dir.path / "p.html").string(), "--no-geo",
                                    "--no-rdns", "--no-dns", "--webhook", "http://" + hook.host() + "/x",
                                    "--alert-exit", "--json", json.string()});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\nWhat changed\u2026\n  Nothing changed.\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Webhook: nothing changed, nothing sent\n")) << r.out;
    EXPECT_TRUE(hook.requests().empty());
    EXPECT_EQ(nlohmann::json::array(), nlohmann::json::parse(slurp(json)).at("changes"));
    EXPECT_NE(std::string::npos, slurp(dir.path / "p.html").find("Nothing changed"));
}

TEST(ChangesCli, WithoutTheOptionsNoChangesAnywhere) {
    TempDir dir;
    write_history(dir.path);
    const fs::path json = dir.path / "r.json", page = dir.path / "p.html";
    const RunResult r = run_binary({dir.path.string(), "--output", page.string(), "--no-geo", "--no-rdns", "--no-dns",
                                    "--json", json.string()});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("What changed"));
    EXPECT_EQ(std::string::npos, r.out.find("\u2691"));
    EXPECT_FALSE(nlohmann::json::parse(slurp(json)).contains("changes"));
    EXPECT_NE(std::string::npos, slurp(page).find("<div class=\"tab-panel active\" id=\"tab-senders\">\n"));
}

TEST(ChangesCli, OptionErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--drop-points", "0"}, "argument --drop-points: invalid value: '0' (a whole number of percentage points, 1 to 100)"},
        {{"--drop-points", "x5"}, "argument --drop-points: invalid value: 'x5'"},
        {{"--webhook", "ftp://x/y"}, "argument --webhook: not an http:// or https:// URL: ftp://x/y"},
        {{"--alert-exit=1"}, "argument --alert-exit: ignored explicit argument '1'"},
    };
    for (const Case& k : cases) {
        std::vector<std::string> args{"/nonexistent"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        const RunResult r = run_binary(args);
        EXPECT_EQ(2, r.status);
        EXPECT_NE(std::string::npos, r.err.find("VelmoraKIST: error: " + k.error)) << r.err;
    }
}

}  // namespace
}  // namespace vk
