// The pipeline's lines and the written page, end to end through the real binary on samples/.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <iostream>
#include <regex>
#include <sstream>

#include "app/pipeline.h"
#include "run_binary.h"

namespace vk {
namespace {

using testing::run_binary;
using testing::slurp;
using testing::TempDir;

const std::string kSamples = std::string(VK_SOURCE_DIR) + "/samples";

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

    const std::string expected_middle =
        "Found 5 file(s)\u2026\n"
        "  \u2192 enterprise.protection.outlook.com!example.org!1704240000!1704326399.zip\n"
        "     3 record(s)\n"
        "  \u2192 google.com!example.com!1704067200!1704153599.xml\n"
        "     4 record(s)\n"
        "  \u2192 google.com!example.com!1704153600!1704239999.xml.gz\n"
        "     4 record(s)\n"
        "  \u2192 mail.example.net-2024-01-05.eml\n"
        "     mail.example.net-2024-01-05.eml \u203a mail.example.net!example.com!1704326400!1704412799.xml.gz: "
        "2 record(s)\n"
        "  \u2192 yahoo.com!example.org!1704240000!1704326399.xml\n"
        "     2 record(s)\n"
        "\nAggregating 15 records\u2026\n"
        "  Messages   : 986\n"
        "  DMARC Pass : 812   Fail: 174\n"
        "  SPF aligned: 716   DKIM aligned: 804\n"
        "  Unique IPs : 11\n"
        "  Domains    : example.org, example.com\n"
        "\nIdentifying senders\u2026\n"
        "  \u2753 Unknown                             986 msgs  82% pass  11 IP(s)\n"
        "\nBuilding recommendations\u2026\n"
        "  \U0001F534 Upgrade DMARC policy from p=none\n"
        "  \U0001F7E1 Low SPF alignment rate\n"
        "  \U0001F535 Consider moving to p=reject\n"
        "\nBuilding HTML \u2192 " + out_path + "\n";
    auto pos = r.out.find("Found 5 file(s)");
    ASSERT_NE(pos, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(pos, expected_middle.size()), expected_middle);

    const auto size = std::filesystem::file_size(out_path);
    const std::string tail = "\u2713 Done! (" + std::to_string(size / 1024) + " KB)\n" +
                             "\n\u2713 Report saved to: " + out_path + "\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);

    const std::string page = slurp(out_path);
    EXPECT_EQ(page.find("{{"), std::string::npos) << "a placeholder survived";
    EXPECT_TRUE(page.ends_with("</html>"));
    auto data = nlohmann::json::parse(script_value(page, "DATA"));
    EXPECT_EQ(data["totals"]["messages"], 986);
    // Five reports read, one of them carried by a mail.
    EXPECT_NE(page.find("5 report files"), std::string::npos);
    auto csv = nlohmann::json::parse(script_value(page, "CSV_DATA"));
    ASSERT_TRUE(csv.is_string());
    EXPECT_EQ(csv.get<std::string>().rfind("sender_name,sender_category,source_ip,", 0), 0u);
    EXPECT_NE(csv.get<std::string>().find("\r\nUnknown,unknown,198.51.100.20,,,,,example.org,Enterprise Outlook|Yahoo,2024-01-03,406,406,0,100,406,406,none,single-day-spike\r\n"), std::string::npos) << csv;
}

// The console text and the page of one run in this process; the page without its two clock times.
std::pair<std::string, std::string> run_in_process(const std::string& folder, const std::string& page,
                                                   unsigned workers) {
    std::ostringstream console;
    std::streambuf* const saved = std::cout.rdbuf(console.rdbuf());
    RunOptions opts;
    opts.folder = folder;
    opts.output = page;
    opts.no_geo = opts.no_rdns = opts.no_dns = true;
    opts.workers = workers;
    try {
        run_report(opts, [&console](const std::string& text, LogTag) { console << text; });
    } catch (...) {
        std::cout.rdbuf(saved);
        throw;
    }
    std::cout.rdbuf(saved);
    static const std::regex clock("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} UTC");
    return {console.str(), std::regex_replace(slurp(page), clock, "CLOCK")};
}

TEST(Pipeline, ReadingOnSeveralThreadsChangesNoLineAndNoByteOfThePage) {
    std::vector<std::string> folders = {kSamples};
    if (std::filesystem::is_directory(VK_CORPUS)) folders.push_back(VK_CORPUS);
    TempDir tmp;
    const std::string page = (tmp.path / "report.html").string();
    for (const std::string& folder : folders) {
        const auto [one_console, one_page] = run_in_process(folder, page, 1);
        const auto [many_console, many_page] = run_in_process(folder, page, 4);
        EXPECT_NE(std::string::npos, one_console.find("Aggregating")) << one_console;
        EXPECT_EQ(one_console, many_console) << folder;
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
    EXPECT_NE(r.err.find("\n\u2717 Unexpected error: "), std::string::npos) << r.err;
    EXPECT_EQ(slurp(out_path), "earlier report");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path), {}), 1);
}

}  // namespace
}  // namespace vk
