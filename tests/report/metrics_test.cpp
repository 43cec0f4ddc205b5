/*
 * Checks the Prometheus text that metrics_text builds from aggregated counts, detected changes and
 * report facts. sample() supplies the counts for both tests: one compares chosen lines of the
 * output, the other hands the whole text to promtool through promtool_check. The promtool test is
 * skipped where that program is not installed.
 */
#include "report/metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "temp_dir.h"

namespace vk {
namespace {

// The status is the raw value from pclose, so 0 means a clean exit; -1 stays when the command
// could not be started.
struct Promtool {
    int status = -1;
    std::string output;
};

Promtool promtool_check(const std::string& text) {
    vk::testing::TempDir dir;
    const std::filesystem::path file = dir.path / "velmorakist.prom";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before promtool opens it.
    std::ofstream(file) << text;
    Promtool r;
    FILE* p = ::popen(("promtool check metrics < '" + file.string() + "' 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) r.output += buf;
    // The output has been read to its end by now, so the child cannot be stuck on a full pipe
    // while pclose waits for it.
    r.status = ::pclose(p);
    return r;
}

AggregateResult sample() {
    // The second name holds a quote, a backslash and a newline, the three characters that a label
    // value must escape.
    static const std::string domain_a = "example.com", domain_b = "we\"ird\\dom\nain.example";
    AggregateResult agg;
    DomainStats& a = agg.by_domain[domain_a];
    a.count = 300;
    a.pass = 240;
    a.fail = 60;
    DomainStats& b = agg.by_domain[domain_b];
    // With no messages the pass ratio has no divisor; the expected output for this domain is 0.
    b.count = 0;
    agg.by_ip["192.0.2.1"].domains = {domain_a};
    agg.by_ip["192.0.2.2"].domains = {domain_a, domain_b};
    return agg;
}

TEST(Metrics, FamiliesAndEscapedLabels) {
    const AggregateResult agg = sample();
    Change fresh{ChangeKind::new_source, "example.com", "2024-03-30", "", {}};
    fresh.figures = {{"ips", std::vector<std::string>{"192.0.2.2"}}};
    const std::vector<Change> changes{fresh};
    // The first two reporters differ only in outer spaces and must merge into one series with the
    // later time, 1711843199. The third domain has no entry in by_domain and must not appear.
    const std::vector<ReportFacts> reports{{"example.com", " google.com ", 100, 1711843199, {}},
                                           {"example.com", "google.com", 100, 1711756799, {}},
                                           {"not-in-period.example", "Yahoo", 100, 200, {}}};
    const std::string text = metrics_text(agg, changes, reports);
    // Each expected text ends in a newline, so the value is matched in full: 300 would not match
    // 3000. The ratio is 240 / 300 = 0.8.
    for (const char* line : {
             "# TYPE velmorakist_messages gauge\n",
             "velmorakist_messages{domain=\"example.com\"} 300\n",
             "velmorakist_dmarc_pass_messages{domain=\"example.com\"} 240\n",
             "velmorakist_dmarc_fail_messages{domain=\"example.com\"} 60\n",
             "velmorakist_dmarc_pass_ratio{domain=\"example.com\"} 0.8\n",
             "velmorakist_dmarc_pass_ratio{domain=\"we\\\"ird\\\\dom\\nain.example\"} 0\n",
             "velmorakist_sources{domain=\"example.com\"} 2\n",
             "velmorakist_sources{domain=\"we\\\"ird\\\\dom\\nain.example\"} 1\n",
             "velmorakist_new_sources{domain=\"example.com\"} 1\n",
             "velmorakist_report_newest_timestamp_seconds{domain=\"example.com\",reporter=\"google.com\"} 1711843199\n",
         })
        EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
    EXPECT_EQ(std::string::npos, text.find("not-in-period")) << text;
}

TEST(Metrics, PromtoolFindsNothingToSay) {
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
    const AggregateResult agg = sample();
    const std::vector<ReportFacts> reports{{"example.com", "google.com", 100, 1711843199, {}}};
    const Promtool r = promtool_check(metrics_text(agg, {}, reports));
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("", r.output);
    // promtool is strict: it does complain about a counter without _total, so its silence above means something.
    const Promtool bad = promtool_check("# HELP x_bytes A counter.\n# TYPE x_bytes counter\nx_bytes 1\n");
    EXPECT_NE("", bad.output);
}

}  // namespace
}  // namespace vk
