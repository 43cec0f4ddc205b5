// The store on PostgreSQL through the real binary: the same pages, JSON and console lines as the SQLite file, and
// two importers at once on overlapping folders store each report once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/run_binary.h"
#include "store/generated_reports.h"
#include "store/store_cli.h"
#include "store/pg_server.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using testing::comparable;
using testing::console_figures;
using testing::generate;
using testing::split_corpus;
using testing::PgServer;
using testing::run_binary;
using testing::RunResult;
using testing::slurp;
using testing::TempDir;

const fs::path SAMPLES = fs::path(VK_SOURCE_DIR) / "samples";
const fs::path CORPUS = VK_CORPUS;
const std::vector<std::string> OFFLINE{"--no-geo", "--no-rdns", "--no-dns"};

PgServer& server() {
    static PgServer s;
    return s;
}

struct CliRun {
    RunResult result;
    std::string html, json, out;
};

/// One run writing page.html and page.json into `dir`, the store named `store`.
CliRun run_into(const fs::path& dir, std::vector<std::string> args, const std::string& store) {
    args.insert(args.end(), {"--store", store});
    args.insert(args.end(), OFFLINE.begin(), OFFLINE.end());
    args.insert(args.end(), {"--output", (dir / "page.html").string(), "--json", (dir / "page.json").string()});
    CliRun r;
    r.result = run_binary(args, dir, {server().password_env()});
    r.html = comparable(slurp(dir / "page.html"), store);
    r.json = comparable(slurp(dir / "page.json"), store);
    // The lines that name the output files differ by folder.
    r.out = comparable(comparable(r.result.out, store), dir.string(), "DIR");
    return r;
}

class PgCli : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server().why_not.empty()) GTEST_SKIP() << server().why_not;
    }
    /// A fresh database's URL.
    std::string fresh_store() {
        static int n = 0;
        const std::string url = server().create_database("cli" + std::to_string(++n));
        EXPECT_FALSE(url.empty());
        return url;
    }
};

TEST_F(PgCli, PagesJsonAndLinesAreThoseOfTheSqliteStore) {
    std::vector<fs::path> sources{SAMPLES};
    if (fs::is_directory(CORPUS)) sources.push_back(CORPUS);
    for (const fs::path& source : sources) {
        for (const std::vector<std::string>& extra :
             {std::vector<std::string>{}, std::vector<std::string>{"--domain", "example.org"},
              std::vector<std::string>{"--since", "2024-01-02", "--until", "2024-01-04"}}) {
            SCOPED_TRACE(source.string() + (extra.empty() ? "" : " " + extra[0] + " " + extra[1]));
            TempDir lite, pg, lite_alone, pg_alone;
            const std::string sqlite = (lite.path / "h.sqlite").string(), url = fresh_store();
            std::vector<std::string> args{source.string()};
            args.insert(args.end(), extra.begin(), extra.end());
            const CliRun a = run_into(lite.path, args, sqlite);
            const CliRun b = run_into(pg.path, args, url);
            // A period with nothing in it ends both runs alike.
            ASSERT_EQ(a.result.status, b.result.status) << a.result.err << b.result.err;
            EXPECT_EQ(a.html, b.html);
            EXPECT_EQ(a.json, b.json);
            EXPECT_EQ(a.out, b.out);
            EXPECT_EQ(a.result.err, b.result.err);

            // From the stores alone.
            const CliRun c = run_into(lite_alone.path, extra, sqlite);
            const CliRun d = run_into(pg_alone.path, extra, url);
            ASSERT_EQ(c.result.status, d.result.status) << c.result.err << d.result.err;
            EXPECT_EQ(c.html, d.html);
            EXPECT_EQ(c.json, d.json);
            EXPECT_EQ(c.out, d.out);
            EXPECT_EQ(c.result.err, d.result.err);
            EXPECT_EQ(a.json, d.json);
        }
    }
}

TEST_F(PgCli, AWrongPasswordOrAPasswordInTheUrlIsOneLineWithoutIt) {
    const std::string url = fresh_store();
    TempDir dir;
    std::vector<std::string> args{SAMPLES.string(), "--store", "", "--output", (dir.path / "p.html").string()};
    args.insert(args.end(), OFFLINE.begin(), OFFLINE.end());

    args[2] = url;
    RunResult r = run_binary(args, dir.path, {"PGPASSWORD=Wr0ng-Secret"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("Cannot open the store " + url + ": ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("password authentication failed")) << r.err;
    EXPECT_EQ(std::string::npos, (r.out + r.err).find("Wr0ng-Secret"));

    args[2] = "postgresql://vk:" + server().password + "@" + url.substr(url.find('@') + 1);
    r = run_binary(args, dir.path, {server().password_env()});
    EXPECT_EQ(2, r.status);  // a usage error, before anything is read
    EXPECT_NE(std::string::npos, r.err.find("the URL must not hold a password; PostgreSQL reads it from PGPASSWORD or "
                                            "~/.pgpass"))
        << r.err;
    EXPECT_EQ(std::string::npos, (r.out + r.err).find(server().password));
    EXPECT_FALSE(fs::exists(dir.path / "p.html"));
}

TEST_F(PgCli, TwoImportersOnOverlappingFoldersStoreEachReportOnce) {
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
            runs[static_cast<std::size_t>(k)] = run_binary(args, {}, {server().password_env()});
        });
    for (std::thread& t : importers) t.join();
    for (const RunResult& r : runs) {
        ASSERT_EQ(0, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos, r.out.find("\nStore: ")) << r.out;
    }

    // Every figure from the store equals that of one run over the whole corpus: nothing stored twice, nothing
    // lost. Only the order in which things are first met may differ, since the importers' reports interleave.
    const CliRun whole = run_into(lite.path, {CORPUS.string()}, (lite.path / "h.sqlite").string());
    ASSERT_EQ(0, whole.result.status) << whole.result.err;
    const CliRun from_pg = run_into(alone.path, {}, url);
    ASSERT_EQ(0, from_pg.result.status) << from_pg.result.err;
    EXPECT_EQ(console_figures(whole.out), console_figures(from_pg.out));
    EXPECT_NE("<none>", console_figures(whole.out).front());
}

TEST_F(PgCli, AKilledRunLeavesAStoreTheNextRunFinishes) {
    TempDir tmp, plain, done;
    const fs::path reports = tmp.path / "reports";
    // Enough reports that the last kill still finds some left to import while a poll of the server is slow.
    generate(reports, 480, 60);
    const std::string lite = (plain.path / "h.sqlite").string(), url = fresh_store();
    const CliRun whole = run_into(plain.path, {reports.string()}, lite);
    ASSERT_EQ(0, whole.result.status) << whole.result.err;

    std::vector<std::string> argv_s{VK_BINARY, reports.string(), "--store", url, "--output",
                                    (tmp.path / "page.html").string()};
    argv_s.insert(argv_s.end(), OFFLINE.begin(), OFFLINE.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string password = server().password_env();
    std::vector<char*> envp{password.data()};
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    const std::string db = url.substr(url.rfind('/') + 1);
    auto stored = [&] {
        const std::string n = server().query("SELECT count(*) FROM reports", db);
        return n.empty() || !std::isdigit(static_cast<unsigned char>(n[0])) ? 0 : std::stoi(n);
    };
    // Killed at several points of the import, each time further on, with no chance to tidy up.
    int killed = 0;
    for (int at : {20, 120, 300}) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (stored() < at && std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (::kill(pid, SIGKILL) == 0) ++killed;
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_LT(0, killed);
    const CliRun last = run_into(done.path, {reports.string()}, url);
    ASSERT_EQ(0, last.result.status) << last.result.out << last.result.err;
    // The killed runs kept whole files only, and the last run read exactly the rest.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(last.result.out, m,
                                  std::regex("Store: ([0-9,]+) new report\\(s\\) added to .*; ([0-9,]+) file")))
        << last.result.out;
    EXPECT_LT(0, std::stoi(m[1]));
    EXPECT_LT(0, std::stoi(m[2]));
    EXPECT_EQ(480, std::stoi(m[1]) + std::stoi(m[2]));
    EXPECT_EQ(whole.json, last.json);
    EXPECT_EQ(whole.html, last.html);
}

TEST_F(PgCli, ARolePerPersonSharesOneStoreAsTheReadmeSetsItUp) {
    // The README's set-up: a group role owns the database and, through each person's default role, the tables
    // whoever creates them; each person logs in with a password of their own.
    PgServer& s = server();
    ASSERT_TRUE(s.psql("CREATE ROLE dmarc_team NOLOGIN"));
    ASSERT_TRUE(s.psql("CREATE DATABASE dmarc OWNER dmarc_team"));
    for (const char* person : {"alice", "bob"}) {
        const std::string role = person;
        ASSERT_TRUE(s.psql("CREATE ROLE " + role + " LOGIN PASSWORD '" + role + "-secret' IN ROLE dmarc_team"));
        ASSERT_TRUE(s.psql("ALTER ROLE " + std::string(person) + " SET role = 'dmarc_team'"));
    }
    TempDir dir;
    const std::string port = std::to_string(s.port);
    auto run_as = [&](const std::string& person, std::vector<std::string> args) {
        args.insert(args.end(), {"--store", "postgresql://" + person + "@127.0.0.1:" + port + "/dmarc?sslmode=disable",
                                 "--output", (dir.path / (person + ".html")).string()});
        args.insert(args.end(), OFFLINE.begin(), OFFLINE.end());
        return run_binary(args, dir.path, {"PGPASSWORD=" + person + "-secret"});
    };
    RunResult r = run_as("alice", {SAMPLES.string()});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    r = run_as("bob", {SAMPLES.string()});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\nStore: 0 new report(s) added to ")) << r.out;
    r = run_as("bob", {});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("dmarc_team\n", s.query("SELECT DISTINCT tableowner FROM pg_tables WHERE tablename = 'records'", "dmarc"));
}

}  // namespace
}  // namespace vk
