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
#include "history_reports.h"
#include "run_binary.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using testing::run_binary;
using testing::RunResult;
using testing::slurp;
using testing::TempDir;
using testing::write_history;
using testing::write_report;

// The kinds of change that write_history's reports lead to. As a set it compares without regard to
// order.
const std::set<std::string> ALL_KINDS{"new_source", "pass_rate_down", "silent_reporter", "policy_changed"};

TEST(ChangesCli, EveryOutputTellsTheChanges) {
    TempDir dir;
    write_history(dir.path);
    vk::testing::LocalHttpServer hook([](const vk::testing::Request&) { return vk::testing::Reply{200, "ok"}; });
    const fs::path page = dir.path / "out" / "page.html", json = dir.path / "out" / "r.json",
                   prom = dir.path / "out" / "velmorakist.prom";
    // The output folder has to exist beforehand, since the program refuses a path whose folder is
    // missing.
    fs::create_directories(page.parent_path());
    const RunResult r = run_binary({dir.path.string(), "--output", page.string(), "--no-geo", "--no-rdns",
                                    "--no-dns", "--json", json.string(), "--metrics", prom.string(), "--webhook",
                                    "http://" + hook.host() + "/hook", "--alert-exit"});
    // Status 3 is what --alert-exit makes of a run that found changes. Everything below reads the
    // files of this run, so a wrong status ends the test here.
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
    // All four changes travel in one request; the assertion also guards the access to requests[0].
    ASSERT_EQ(1u, requests.size());
    const auto sent = nlohmann::json::parse(requests[0].body);
    EXPECT_TRUE(sent.at("text").get<std::string>().starts_with("VelmoraKIST: 4 changes for all domains\n\u2022 "));
    // Compares the whole arrays, so the order and the figures of the changes must agree too, not
    // just their kinds.
    EXPECT_EQ(doc.at("changes"), sent.at("changes"));

    // Page: the section opens the first tab; the chart data and the CSV know nothing of it.
    const std::string html = slurp(page);
    // The section must follow the panel's opening tag directly, so the search text spans both.
    const std::size_t tab = html.find("<div class=\"tab-panel active\" id=\"tab-senders\"><section id=\"changes\"");
    EXPECT_NE(std::string::npos, tab);
    std::size_t cards = 0;
    // Each search starts one character past the last hit, otherwise it would find the same card
    // forever.
    for (std::size_t at = html.find("class=\"change-card\""); at != std::string::npos;
         at = html.find("class=\"change-card\"", at + 1))
        ++cards;
    EXPECT_EQ(4u, cards);
    // The section before this point may name the kinds; from the chart data to the end of the page
    // none may appear.
    const std::size_t data = html.find("const DATA = ");
    ASSERT_NE(std::string::npos, data);
    EXPECT_EQ(std::string::npos, html.find("new_source", data));

    // Metrics: what promtool accepts, with the new source counted.
    const std::string metrics = slurp(prom);
    // One of the domain's two sources is new, hence 1 here and 2 in the next line.
    EXPECT_NE(std::string::npos, metrics.find("velmorakist_new_sources{domain=\"example.com\"} 1\n")) << metrics;
    EXPECT_NE(std::string::npos, metrics.find("velmorakist_sources{domain=\"example.com\"} 2\n")) << metrics;
    // promtool is optional: where the shell does not find it, this check is left out and the test
    // still counts as passed.
    if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
        EXPECT_EQ(0, std::system(("promtool check metrics < '" + prom.string() + "' >/dev/null 2>&1").c_str()));
    }
    // A leftover would lie beside the metrics file, under a hidden name with this prefix.
    for (const auto& e : fs::directory_iterator(prom.parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".velmorakist-")) << "a temporary file was left";
}

TEST(ChangesCli, AFailingWebhookNeverFailsTheRun) {
    TempDir dir;
    write_history(dir.path);
    // 404 is not retried, so the run does not wait out the back-off.
    vk::testing::LocalHttpServer hook([](const vk::testing::Request&) { return vk::testing::Reply{404, "no such hook"}; });
    const fs::path page = dir.path / "page.html";
    const RunResult r = run_binary({dir.path.string(), "--output", page.string(), "--no-geo", "--no-rdns", "--no-dns",
                                    "--webhook", "http://" + hook.host() + "/hook"});
    // There are four changes and the delivery failed, yet the status stays 0 because --alert-exit
    // was not given.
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
    // The hook would accept a request, so an empty list below means that none was sent, not that
    // one was turned down.
    vk::testing::LocalHttpServer hook([](const vk::testing::Request&) { return vk::testing::Reply{200, "ok"}; });
    const fs::path json = dir.path / "r.json";
    const RunResult r = run_binary({dir.path.string(), "--output", (dir.path / "p.html").string(), "--no-geo",
                                    "--no-rdns", "--no-dns", "--webhook", "http://" + hook.host() + "/x",
                                    "--alert-exit", "--json", json.string()});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\nWhat changed\u2026\n  Nothing changed.\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Webhook: nothing changed, nothing sent\n")) << r.out;
    EXPECT_TRUE(hook.requests().empty());
    // An empty array, not a missing key: the comparison was made and found nothing. A run that
    // makes no comparison leaves the key out.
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
    // The newline right after the opening tag shows that no changes section was put in between.
    EXPECT_NE(std::string::npos, slurp(page).find("<div class=\"tab-panel active\" id=\"tab-senders\">\n"));
}

TEST(ChangesCli, OptionErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"--drop-points", "0"}, "argument --drop-points: invalid value: '0' (a whole number of percentage points, 1 to 100)"},
        {{"--drop-points", "x5"}, "argument --drop-points: invalid value: 'x5'"},
        {{"--webhook", "ftp://x/y"}, "argument --webhook: not an http:// or https:// URL: ftp://x/\u2026\n"},
        {{"--alert-exit=1"}, "argument --alert-exit: ignored explicit argument '1'"},
    };
    for (const Case& k : cases) {
        // The folder does not exist, which would end a run with status 1. Status 2 therefore shows
        // that the options are judged before the folder is looked at.
        std::vector<std::string> args{"/nonexistent"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        const RunResult r = run_binary(args);
        EXPECT_EQ(2, r.status);
        // Searches for the text anywhere in the stream, so a case may give just the start of a
        // message. The webhook case ends in a newline to pin down that nothing follows the
        // ellipsis.
        EXPECT_NE(std::string::npos, r.err.find("VelmoraKIST: error: " + k.error)) << r.err;
    }
}

}  // namespace
}  // namespace vk
