// The store on a two-shard ClickHouse cluster through the real binary: the same pages (with their CSV and the
// per-domain pages), JSON and console lines as the SQLite file, old reports removed from every shard, no password
// ever shown, and two importers at once store each report once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <array>
#include <cstdint>
#include <map>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/run_binary.h"
#include "store/clickhouse_server.h"
#include "store/generated_reports.h"
#include "store/store_cli.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using testing::ClickHouseCluster;
using testing::comparable;
using testing::console_figures;
using testing::generate;
using testing::split_corpus;
using testing::run_binary;
using testing::RunResult;
using testing::slurp;
using testing::TempDir;

const fs::path SAMPLES = fs::path(VK_SOURCE_DIR) / "samples";
const fs::path CORPUS = VK_CORPUS;
const std::vector<std::string> OFFLINE{"--no-geo", "--no-rdns", "--no-dns"};

ClickHouseCluster& cluster() { return testing::shared_clickhouse(); }
std::string password_env() { return "VELMORAKIST_CLICKHOUSE_PASSWORD=" + cluster().password; }

/// The JSON with each IP's history summed per day in day order: the engine sums it per day, a replay keeps one
/// entry per record; the page shows the same days either way.
std::string per_day_history(const std::string& text) {
    if (text.empty()) return text;
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text);
    for (auto& [ip, stats] : doc["by_ip"].items()) {
        std::map<std::string, std::array<std::int64_t, 3>> days;
        for (const auto& h : stats["history"]) {
            auto& d = days[h["date"].get<std::string>()];
            d[0] += h["count"].get<std::int64_t>();
            d[1] += h["pass"].get<std::int64_t>();
            d[2] += h["fail"].get<std::int64_t>();
        }
        nlohmann::ordered_json history = nlohmann::ordered_json::array();
        for (const auto& [day, n] : days)
            history.push_back({{"date", day}, {"count", n[0]}, {"pass", n[1]}, {"fail", n[2]}});
        stats["history"] = history;
    }
    return doc.dump(1);
}

struct CliRun {
    RunResult result;
    std::string html, json, out;
    std::map<std::string, std::string> pages;  ///< file name to text, of the per-domain pages
};

CliRun run_into(const fs::path& dir, std::vector<std::string> args, const std::string& store) {
    args.insert(args.end(), {"--store", store});
    args.insert(args.end(), OFFLINE.begin(), OFFLINE.end());
    args.insert(args.end(), {"--output", (dir / "page.html").string(), "--json", (dir / "page.json").string(),
                             "--pages-per-domain", (dir / "pages").string()});
    CliRun r;
    r.result = run_binary(args, dir, {password_env()});
    r.html = comparable(slurp(dir / "page.html"), store);
    r.json = per_day_history(comparable(slurp(dir / "page.json"), store));
    r.out = comparable(comparable(r.result.out, store), dir.string(), "DIR");
    if (fs::is_directory(dir / "pages"))
        for (const auto& page : fs::directory_iterator(dir / "pages"))
            r.pages[page.path().filename().string()] = comparable(slurp(page.path()), store);
    return r;
}

class ClickHouseCli : public ::testing::Test {
protected:
    void SetUp() override {
        if (!cluster().why_not.empty()) GTEST_SKIP() << cluster().why_not;
    }
    std::string fresh_store() {
        static int n = 0;
        return cluster().url("cli" + std::to_string(++n));
    }
};

TEST_F(ClickHouseCli, PagesJsonAndLinesAreThoseOfTheSqliteStore) {
    std::vector<fs::path> sources{SAMPLES};
    if (fs::is_directory(CORPUS)) sources.push_back(CORPUS);
    for (const fs::path& source : sources) {
        for (const std::vector<std::string>& extra :
             {std::vector<std::string>{}, std::vector<std::string>{"--domain", "example.org"},
              std::vector<std::string>{"--since", "2024-01-02", "--until", "2024-01-04"}}) {
            SCOPED_TRACE(source.string() + (extra.empty() ? "" : " " + extra[0] + " " + extra[1]));
            TempDir lite, ch, lite_alone, ch_alone;
            const std::string sqlite = (lite.path / "h.sqlite").string(), url = fresh_store();
            std::vector<std::string> args{source.string()};
            args.insert(args.end(), extra.begin(), extra.end());
            const CliRun a = run_into(lite.path, args, sqlite);
            const CliRun b = run_into(ch.path, args, url);
            ASSERT_EQ(a.result.status, b.result.status) << a.result.err << b.result.err;
            if (extra.empty()) {
                EXPECT_EQ(0, a.result.status) << a.result.err;
            }
            EXPECT_EQ(a.html, b.html);
            EXPECT_EQ(a.json, b.json);
            EXPECT_EQ(a.out, b.out);
            EXPECT_EQ(a.result.err, b.result.err);
            EXPECT_EQ(a.pages, b.pages);

            const CliRun c = run_into(lite_alone.path, extra, sqlite);
            const CliRun d = run_into(ch_alone.path, extra, url);
            ASSERT_EQ(c.result.status, d.result.status) << c.result.err << d.result.err;
            EXPECT_EQ(c.html, d.html);
            EXPECT_EQ(c.json, d.json);
            EXPECT_EQ(c.out, d.out);
            EXPECT_EQ(c.result.err, d.result.err);
            EXPECT_EQ(c.pages, d.pages);
        }
    }
}

TEST_F(ClickHouseCli, KeepDaysRemovesOldReportsFromEveryShard) {
    TempDir lite, ch;
    const std::string url = fresh_store();
    const CliRun a = run_into(lite.path, {SAMPLES.string(), "--keep-days", "30"}, (lite.path / "h.sqlite").string());
    const CliRun b = run_into(ch.path, {SAMPLES.string(), "--keep-days", "30"}, url);
    ASSERT_EQ(a.result.status, b.result.status) << a.result.err << b.result.err;
    EXPECT_NE(std::string::npos, b.out.find("ended more than 30 day(s) ago removed")) << b.out;
    EXPECT_EQ(std::string::npos, b.out.find("Store: 0 report(s) that ended")) << b.out;
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.json, b.json);
}

TEST_F(ClickHouseCli, APasswordIsNeverShown) {
    TempDir dir;
    const std::string url = fresh_store();
    std::vector<std::string> args{SAMPLES.string(), "--store", url, "--output", (dir.path / "p.html").string()};
    args.insert(args.end(), OFFLINE.begin(), OFFLINE.end());
    RunResult r = run_binary(args, dir.path, {"VELMORAKIST_CLICKHOUSE_PASSWORD=Wr0ng-Secret"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Cannot open the store " + url + ": ")) << r.err;
    EXPECT_EQ(std::string::npos, (r.out + r.err).find("Wr0ng-Secret"));
    EXPECT_FALSE(fs::exists(dir.path / "p.html"));

    args[2] = "clickhouse://vk:" + cluster().password + "@" + url.substr(url.find('@') + 1);
    r = run_binary(args, dir.path, {password_env()});
    EXPECT_EQ(2, r.status);  // a usage error, before anything is read
    EXPECT_NE(std::string::npos, r.err.find("must not hold a password")) << r.err;
    EXPECT_EQ(std::string::npos, (r.out + r.err).find(cluster().password));
}

TEST_F(ClickHouseCli, KilledImportsLeaveAStoreTheNextRunCompletes) {
    // Enough records that the client sends rows several times, killed at moments further and further on, each
    // time with no chance to tidy up; then a run to the end.
    TempDir tmp, plain, done;
    const fs::path reports = tmp.path / "reports";
    generate(reports, 3000, 50);
    const CliRun whole = run_into(plain.path, {reports.string()}, (plain.path / "h.sqlite").string());
    ASSERT_EQ(0, whole.result.status) << whole.result.err;

    const std::string url = fresh_store();
    std::vector<std::string> argv_s{VK_BINARY, reports.string(), "--store", url, "--output",
                                    (tmp.path / "page.html").string()};
    argv_s.insert(argv_s.end(), OFFLINE.begin(), OFFLINE.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string password = password_env();
    std::vector<char*> envp{password.data()};
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    int killed = 0;
    for (int ms : {300, 1200, 2500, 4000}) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (::waitpid(pid, nullptr, WNOHANG) == 0 && ::kill(pid, SIGKILL) == 0) ++killed;
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_LT(0, killed);
    const CliRun last = run_into(done.path, {reports.string()}, url);
    ASSERT_EQ(0, last.result.status) << last.result.out << last.result.err;
    // Rows sent before a kill without their report, or a report whose file was not yet marked read, are read
    // again and count once: the figures are those of one run over the folder.
    EXPECT_EQ(whole.json, last.json);
    EXPECT_EQ(whole.html, last.html);
    EXPECT_EQ(whole.pages, last.pages);
}

TEST_F(ClickHouseCli, TwoImportersOnOverlappingFoldersStoreEachReportOnce) {
    if (!fs::is_directory(CORPUS)) GTEST_SKIP() << "no test corpus at " << CORPUS;
    // Two folders sharing the middle of the corpus, read by two importers started together; then one run over the
    // whole corpus into an SQLite file for the figures they must add up to.
    TempDir tmp, alone, lite;
    split_corpus(CORPUS, tmp.path);
    const std::string url = fresh_store();
    std::vector<RunResult> runs(2);
    std::vector<std::thread> importers;
    for (int k = 0; k < 2; ++k)
        importers.emplace_back([&, k] {
            const fs::path out = tmp.path / ("out" + std::to_string(k));
            fs::create_directories(out);
            std::vector<std::string> args{(tmp.path / (k == 0 ? "a" : "b")).string(), "--store", url, "--output",
                                          (out / "p.html").string()};
            args.insert(args.end(), OFFLINE.begin(), OFFLINE.end());
            // No working folder of its own: run_binary changes the process's folder for that, which two threads
            // at once would leave in one of theirs.
            runs[static_cast<std::size_t>(k)] = run_binary(args, {}, {password_env()});
        });
    for (std::thread& t : importers) t.join();
    for (const RunResult& r : runs) ASSERT_EQ(0, r.status) << r.out << r.err;

    // Every figure from the store equals one run over the whole corpus; only first-met order may differ.
    const CliRun whole = run_into(lite.path, {CORPUS.string()}, (lite.path / "h.sqlite").string());
    ASSERT_EQ(0, whole.result.status) << whole.result.err;
    const CliRun from_ch = run_into(alone.path, {}, url);
    ASSERT_EQ(0, from_ch.result.status) << from_ch.result.err;
    EXPECT_EQ(console_figures(whole.out), console_figures(from_ch.out));
    EXPECT_NE("<none>", console_figures(whole.out).front());
}

}  // namespace
}  // namespace vk
