// What changed, from a history store: the window's end, --since that never limits the comparison, and the DNS
// records each run keeps for the next.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "analysis/changes.h"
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

std::string days_ago(int n) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return day_string(day_number(std::chrono::duration_cast<std::chrono::seconds>(now).count()) - n);
}

std::vector<std::string> kinds_of(const fs::path& json) {
    std::vector<std::string> kinds;
    const nlohmann::json doc = nlohmann::json::parse(slurp(json));
    for (const auto& c : doc.at("changes")) kinds.push_back(c.at("kind"));
    return kinds;
}

TEST(ChangesStore, TheWindowEndsWithUntilAndSinceNeverLimitsTheComparison) {
    TempDir dir;
    const fs::path reports = dir.path / "reports", store = dir.path / "h.sqlite", json = dir.path / "r.json";
    fs::create_directories(reports);
    testing::write_history(reports);
    const std::vector<std::string> common{"--no-geo", "--no-rdns", "--no-dns", "--output",
                                          (dir.path / "p.html").string(), "--json", json.string(),
                                          "--store", store.string()};
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> kinds;
        int status;
    } cases[] = {
        // A store alone is enough to look for changes; --alert-exit only sets the status.
        {{reports.string()}, {"new_source", "pass_rate_down", "silent_reporter", "policy_changed"}, 0},
        {{"--alert-exit"}, {"new_source", "pass_rate_down", "silent_reporter", "policy_changed"}, 3},
        // The page covers two days; the pass rate is still compared with the 28 days before the last 7.
        {{"--since", days_ago(2), "--alert-exit"},
         {"new_source", "pass_rate_down", "silent_reporter", "policy_changed"},
         3},
        // Twenty days ago nothing had changed yet.
        {{"--until", days_ago(20), "--alert-exit"}, {}, 0},
        // Five days ago: the policy had not moved, the new sender not come, yahoo.com was still reporting; two
        // days ago yahoo.com had been quiet for less than 72 hours.
        {{"--until", days_ago(5), "--alert-exit"}, {}, 0},
        {{"--until", days_ago(2), "--alert-exit"}, {"new_source", "pass_rate_down", "policy_changed"}, 3},
    };
    for (const Case& k : cases) {
        std::vector<std::string> args = k.args;
        args.insert(args.end(), common.begin(), common.end());
        const RunResult r = run_binary(args);
        ASSERT_EQ(k.status, r.status) << k.args.back() << "\n" << r.out << r.err;
        EXPECT_EQ(k.kinds, kinds_of(json)) << k.args.front() << "\n" << r.out;
        EXPECT_NE(std::string::npos, r.out.find("\nWhat changed\u2026\n")) << r.out;
    }
}

TEST(ChangesStore, ARecordIsComparedWithWhatTheLastRunSaw) {
    TempDir dir;
    const fs::path reports = dir.path / "reports", store = dir.path / "h.sqlite", json = dir.path / "r.json";
    fs::create_directories(reports);
    testing::write_report(reports, "google.com", 1704067200, "none", {{"192.0.2.1", 5, true}});
    vk::testing::TestPki pki = vk::testing::make_test_pki(dir.path);
    auto resolver = [&](const std::string& name, const std::string& answers) {
        const fs::path file = dir.path / (name + ".json");
        std::ofstream(file) << answers;
        return std::make_unique<vk::testing::FakeServices>(
            std::vector<std::string>{"--answers", file.string(), "--cert", pki.cert, "--key", pki.key});
    };
    const auto first = resolver("first", R"({"resolve": {"example.com": ["v=spf1 -all"],
        "_dmarc.example.com": ["v=DMARC1; p=none"]}})");
    const auto moved = resolver("moved", R"({"resolve": {"example.com": ["v=spf1 include:_spf.example.net -all"],
        "_dmarc.example.com": ["v=DMARC1; p=none"]}})");
    const auto failing = resolver("failing", R"({"resolve": {"example.com": {"status": 500},
        "_dmarc.example.com": {"status": 500}}})");
    struct Case {
        const vk::testing::FakeServices* dns;
        std::vector<std::string> kinds;
    } cases[] = {
        {first.get(), {}},                        // nothing kept yet
        {first.get(), {}},                        // the same again
        {moved.get(), {"dns_record_changed"}},    // the SPF record moved
        {failing.get(), {}},                      // a failed lookup is no change and keeps nothing
        {moved.get(), {}},                        // compared with the last answered run
        {first.get(), {"dns_record_changed"}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const RunResult r = run_binary({reports.string(), "--domain", "example.com", "--no-geo", "--no-rdns",
                                        "--output", (dir.path / "p.html").string(), "--json", json.string(),
                                        "--store", store.string()},
                                       {}, {"VELMORAKIST_DNS_HOST=" + cases[i].dns->host(), "SSL_CERT_FILE=" + pki.ca,
                                            "NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"});
        ASSERT_EQ(0, r.status) << i << "\n" << r.out << r.err;
        EXPECT_EQ(cases[i].kinds, kinds_of(json)) << i << "\n" << r.out;
    }
    const auto changes = nlohmann::json::parse(slurp(json)).at("changes");
    ASSERT_EQ(1u, changes.size());
    EXPECT_EQ("SPF", changes[0]["figures"]["record"]);
    EXPECT_EQ("v=spf1 include:_spf.example.net -all", changes[0]["figures"]["from"]);
    EXPECT_EQ("v=spf1 -all", changes[0]["figures"]["to"]);
}

}  // namespace
}  // namespace vk
