// The history store through the real binary: pages from the store are the pages without it, files read before
// are skipped, imports add up to one run, killed and concurrent runs lose and double nothing, and a store that
// cannot be used ends the run with one line and the earlier page intact.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "run_binary.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using testing::run_binary;
using testing::RunResult;
using testing::slurp;
using testing::TempDir;

const fs::path SAMPLES = fs::path(VK_SOURCE_DIR) / "samples";
const fs::path CORPUS = VK_CORPUS;
// Without these look-ups a page depends on the reports alone, which is what lets two runs be
// compared text by text.
const std::vector<std::string> OFFLINE{"--no-geo", "--no-rdns", "--no-dns"};

/// The text without its generation time, the one part of a page that differs from run to run.
std::string without_time(const std::string& text) {
    static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d UTC)");
    return std::regex_replace(text, stamp, "GENERATED");
}

/// One run writing page.html and page.json into `dir` with the given source and extra arguments.
RunResult run_into(const fs::path& dir, std::vector<std::string> args) {
    // The file names are fixed, so a second run into the same folder replaces the first one's page
    // and JSON. Tests that compare two runs use two folders or read the outputs in between.
    args.insert(args.end(), OFFLINE.begin(), OFFLINE.end());
    args.insert(args.end(), {"--output", (dir / "page.html").string(), "--json", (dir / "page.json").string()});
    return run_binary(args, dir);
}

// Both texts of one run, already stripped of what may differ between runs.
struct Outputs {
    std::string html, json;
};

/// The page and the JSON without what changed since last time, which only a run with a store tells.
std::string without_changes(std::string text) {
    // The 11 is the length of the closing tag with its line break, so the whole section goes and
    // the text around it closes up. In the JSON the cut starts at the comma before the member and
    // stops before the final brace, which leaves the object well formed. A text without either
    // part passes through unchanged.
    if (const auto at = text.find("<section id=\"changes\""); at != std::string::npos)
        text.erase(at, text.find("</section>\n", at) + 11 - at);
    // The JSON's last member.
    if (const auto at = text.find(",\n  \"changes\": "); at != std::string::npos)
        text.erase(at, text.rfind("\n}\n") - at);
    return text;
}

Outputs outputs(const fs::path& dir) {
    return {without_changes(without_time(slurp(dir / "page.html"))),
            without_changes(without_time(slurp(dir / "page.json")))};
}

/// Writes `reports` plain XML reports of `records` records each under `dir`, in a few sub-folders.
void generate(const fs::path& dir, int reports, int records) {
    // The fixed seed makes two calls with the same numbers write the same reports, which the test
    // with several imports relies on.
    std::mt19937 rng(7);
    for (int i = 0; i < reports; ++i) {
        std::ostringstream x;
        // Forty different days from 2024-01-01 on: report 41 begins on the same day as report 1,
        // 2024-01-02.
        const long begin = 1704067200L + 86400L * (i % 40);
        // The report id is unique within a call, while organisation and domain repeat every 7 and
        // every 3 reports, so the page has groups to add up.
        x << "<feedback><report_metadata><org_name>org" << i % 7 << ".example</org_name><report_id>r" << i
          << "</report_id><date_range><begin>" << begin << "</begin><end>" << begin + 86399
          << "</end></date_range></report_metadata><policy_published><domain>d" << i % 3
          << ".example</domain><p>none</p></policy_published>";
        for (int r = 0; r < records; ++r) {
            // About three records in four pass DKIM. SPF is always reported as failed, so DKIM
            // alone decides the outcome.
            const bool pass = rng() % 4 != 0;
            x << "<record><row><source_ip>198.51.100." << rng() % 200 << "</source_ip><count>" << 1 + rng() % 50
              << "</count><policy_evaluated><disposition>none</disposition><dkim>" << (pass ? "pass" : "fail")
              << "</dkim><spf>fail</spf></policy_evaluated></row><identifiers><header_from>d" << i % 3
              << ".example</header_from></identifiers><auth_results><dkim><domain>d" << i % 3
              << ".example</domain><selector>s" << r % 4 << "</selector><result>" << (pass ? "pass" : "fail")
              << "</result></dkim></auth_results></record>";
        }
        x << "</feedback>";
        // Starting at 1000 keeps the names equally long, so sorting by name within a folder is
        // sorting by number.
        const fs::path sub = dir / ("part" + std::to_string(i % 4));
        fs::create_directories(sub);
        std::ofstream(sub / ("report" + std::to_string(1000 + i) + ".xml")) << x.str();
    }
}

void copy_folder(const fs::path& from, const fs::path& to) {
    // fs::copy would create the last folder of the path but not missing parents.
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive);
}

// Four runs for each source and option set: without a store, filling a store, from the store
// alone, and over the same files again. The first one's output is the yardstick for the others.
TEST(StoreCli, PagesFromAFreshStoreAreThoseWithoutIt) {
    std::vector<fs::path> sources{SAMPLES};
    // The corpus is optional; without it the samples alone are checked.
    if (fs::is_directory(CORPUS)) sources.push_back(CORPUS);
    for (const fs::path& source : sources) {
        for (const std::vector<std::string>& extra : {std::vector<std::string>{},
                                                      std::vector<std::string>{"--domain", "example.org"}}) {
            TempDir plain, stored, alone;
            const fs::path store = stored.path / "h.sqlite";
            std::vector<std::string> args{source.string()};
            args.insert(args.end(), extra.begin(), extra.end());
            RunResult r = run_into(plain.path, args);
            ASSERT_EQ(0, r.status) << r.out << r.err;
            // These arguments, source and store together, are used again below for the run that
            // should find nothing new.
            args.insert(args.end(), {"--store", store.string()});
            r = run_into(stored.path, args);
            ASSERT_EQ(0, r.status) << r.out << r.err;
            const Outputs expected = outputs(plain.path);
            EXPECT_EQ(expected.html, outputs(stored.path).html) << source;
            EXPECT_EQ(expected.json, outputs(stored.path).json) << source;

            // The page from the store alone, and a second run that finds everything read already.
            std::vector<std::string> from_store{"--store", store.string()};
            // No source is given here, so all that the page shows has to come out of the store,
            // with the same domain filter applied.
            from_store.insert(from_store.end(), extra.begin(), extra.end());
            r = run_into(alone.path, from_store);
            ASSERT_EQ(0, r.status) << r.out << r.err;
            EXPECT_EQ(expected.json, outputs(alone.path).json) << source;
            EXPECT_EQ(expected.html, outputs(alone.path).html) << source;
            r = run_into(alone.path, args);
            ASSERT_EQ(0, r.status) << r.out << r.err;
            EXPECT_EQ(expected.json, outputs(alone.path).json) << source;
            std::size_t files = 0;
            for (const auto& e : fs::recursive_directory_iterator(source)) files += e.is_regular_file() ? 1 : 0;
            const std::regex skipped("\nStore: 0 new report\\(s\\) added to " + store.string() + "; ([0-9,]+) "
                                     "file\\(s\\) already read were skipped\n");
            std::smatch m;
            ASSERT_TRUE(std::regex_search(r.out, m, skipped)) << r.out;
            // std::stoi stops at a thousands comma, so 1,234 would give 1. That is enough here,
            // where only more than zero matters.
            EXPECT_LT(0, std::stoi(m[1])) << r.out;
            // The arrow line is what a run prints for a file it reads, so its absence shows that
            // the skipping happened before reading and not just in the count.
            EXPECT_EQ(std::string::npos, r.out.find("  \u2192 ")) << "a file was read again:\n" << r.out;
        }
    }
}

TEST(StoreCli, SeveralImportsAddUpToOneRunOverEverySource) {
    TempDir tmp, plain, split;
    const fs::path all = tmp.path / "all";
    generate(all / "a", 30, 5);
    generate(all / "b", 30, 5);  // the same reports again: copies across runs count once
    copy_folder(SAMPLES, all / "c");
    // The yardstick reads all three folders in one run, so it has to drop the copies in b itself.
    // The store has to reach the same totals across separate runs.
    RunResult r = run_into(plain.path, {all.string()});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    const fs::path store = split.path / "h.sqlite";
    for (const char* part : {"a", "b", "c"}) {
        r = run_into(split.path, {(all / part).string(), "--store", store.string()});
        ASSERT_EQ(0, r.status) << r.out << r.err;
    }
    // The result is that of the last import, folder c. Its six sample reports are new, and no file
    // is skipped because none was read under this path before.
    EXPECT_NE(std::string::npos, r.out.find("\nStore: 6 new report(s) added to " + store.string() +
                                            "; 0 file(s) already read were skipped\n"))
        << r.out;
    // This replaces the page left by the last import with one made from the store alone, which is
    // the one compared.
    r = run_into(split.path, {"--store", store.string()});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(outputs(plain.path).json, outputs(split.path).json);
    EXPECT_EQ(outputs(plain.path).html, outputs(split.path).html);
}

TEST(StoreCli, PeriodAndKeepDays) {
    TempDir tmp;
    const fs::path store = tmp.path / "h.sqlite";
    // The samples run from 2024-01-01 to 2024-01-04.
    RunResult r = run_into(tmp.path, {SAMPLES.string(), "--store", store.string(), "--since", "2024-01-03",
                                      "--until", "2024-01-03"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("  Store  : " + store.string() + " (2024-01-03 to 2024-01-03)\n"));
    // Two of the sample reports touch 2024-01-03. The file count follows the period, although the
    // store took in more than these two.
    EXPECT_NE(std::string::npos, slurp(tmp.path / "page.json").find("\"file_count\": 2,")) << slurp(tmp.path / "page.json");
    r = run_into(tmp.path, {"--store", store.string(), "--until", "2023-12-31"});
    // A period without records is an error with exit status 1, not an empty page.
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("No records found")) << r.err;
    // Everything ended long ago: the sample reports go, and the page has nothing left to show.
    r = run_into(tmp.path, {"--store", store.string(), "--keep-days", "30"});
    // Six go, although the first run asked for a single day: the period limits what the page
    // shows, not what is stored.
    EXPECT_NE(std::string::npos, r.out.find("\nStore: 6 report(s) that ended more than 30 day(s) ago removed\n"))
        << r.out;
    EXPECT_EQ(1, r.status);
    // Both dates are valid by themselves; it is their order that is refused.
    r = run_into(tmp.path, {"--store", store.string(), "--until", "2023-12-01", "--since", "2023-12-31"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.err.find("The period ends before it starts")) << r.err;
}

/// Starts the binary in the background with its output going to `log`; returns its pid.
pid_t start(const std::vector<std::string>& args, const fs::path& log) {
    // The caller has to wait for the returned pid, or the finished child stays behind as a zombie.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // _exit leaves without running the exit handlers and stream flushes copied from the test
        // process. The codes 125 for a failed redirection and 127 for a failed exec tell these
        // cases apart in the wait status.
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(125);
        std::vector<std::string> a{VK_BINARY};
        a.insert(a.end(), args.begin(), args.end());
        // The pointers lead into the strings of the vector above, which must stay unchanged until
        // execv. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    // The search goes on one character after each hit, so overlapping hits count: "aa" occurs
    // twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

/// How many reports the store holds now, as another reader sees it; 0 while it cannot be read.
std::size_t stored_reports(const fs::path& store) {
    sqlite3* db = nullptr;
    std::int64_t n = 0;
    // Opening read-only does not create the file, so polling before the run has made its store
    // cannot leave an empty one in its way. A missing file or table just gives 0.
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM reports", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            n = sqlite3_column_int64(s, 0);
        // Finalizing a null statement does nothing, so this also fits a failed prepare.
        sqlite3_finalize(s);
    }
    // SQLite wants the handle closed even when opening it failed.
    sqlite3_close(db);
    return static_cast<std::size_t>(n);
}

TEST(StoreCli, AKilledRunLeavesAStoreTheNextRunFinishes) {
    TempDir tmp, plain;
    const fs::path reports = tmp.path / "reports";
    // Large enough for an import to last through many polls, so that a kill can land in the middle
    // of it.
    generate(reports, 240, 60);
    RunResult r = run_into(plain.path, {reports.string()});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    const fs::path store = tmp.path / "h.sqlite";
    std::vector<std::string> args{reports.string(), "--store", store.string(), "--output",
                                  (tmp.path / "page.html").string(), "--json", (tmp.path / "page.json").string()};
    args.insert(args.end(), OFFLINE.begin(), OFFLINE.end());
    // Killed at several points of the import, each time further on, with no chance to tidy up.
    int killed = 0;
    // These are numbers of reports to wait for, not times. Each run goes on from the store the
    // killed one before it left, so the marks have to rise.
    for (std::size_t at : {20u, 90u, 170u}) {
        const fs::path log = tmp.path / "log.txt";
        const pid_t pid = start(args, log);
        // A run that gets stuck does not hang the test: after two minutes the waiting ends and the
        // run is killed at whatever point it has reached.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (stored_reports(store) < at && std::chrono::steady_clock::now() < deadline) {
            // The run ended by itself before reaching the mark. It has now been collected, so the
            // kill below finds no such process and does not count.
            if (::waitpid(pid, nullptr, WNOHANG) == pid) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // SIGKILL cannot be caught, so the binary gets no chance to roll back or close its store.
        if (::kill(pid, SIGKILL) == 0) ++killed;
        ::waitpid(pid, nullptr, 0);
    }
    // Without at least one real kill the rest would prove nothing.
    EXPECT_LT(0, killed);
    r = run_binary(args, tmp.path);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    // The killed runs kept whole files only, and the last run read exactly the rest.
    std::smatch m;
    // The first number is the reports added by the last run, the second the files it skipped
    // because a killed run had finished them.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("Store: ([0-9,]+) new report\\(s\\) added to .*; ([0-9,]+) file")))
        << r.out;
    EXPECT_LT(0, std::stoi(m[1]));
    EXPECT_LT(0, std::stoi(m[2]));
    // With one report in each file the two numbers must make 240, for example 70 added and 170
    // skipped. A file marked as read without its report being kept would not upset this sum, but
    // it would show in the page comparison below.
    EXPECT_EQ(240, std::stoi(m[1]) + std::stoi(m[2]));
    EXPECT_EQ(outputs(plain.path).json, outputs(tmp.path).json);
    EXPECT_EQ(outputs(plain.path).html, outputs(tmp.path).html);
}

TEST(StoreCli, TwoRunsAtOnceBothFinishAndKeepEachReportOnce) {
    TempDir tmp, plain;
    generate(tmp.path / "x", 160, 40);
    copy_folder(tmp.path / "x", tmp.path / "y");  // other paths, the same reports
    // The yardstick reads only x, since y holds nothing but copies of it.
    RunResult r = run_into(plain.path, {(tmp.path / "x").string()});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    const fs::path store = tmp.path / "h.sqlite";
    std::vector<pid_t> pids;
    for (const char* part : {"x", "y"}) {
        // Each run has its own page and log, so the store is the one thing they write in common.
        std::vector<std::string> args{(tmp.path / part).string(), "--store", store.string(), "--output",
                                      (tmp.path / (std::string(part) + ".html")).string()};
        args.insert(args.end(), OFFLINE.begin(), OFFLINE.end());
        // Both are started before either is waited for, which is what lets them overlap.
        pids.push_back(start(args, tmp.path / (std::string(part) + ".log")));
    }
    for (pid_t pid : pids) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        // WIFEXITED comes first because the exit status has a meaning only for a process that
        // ended by itself and not through a signal.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << slurp(tmp.path / "x.log") << slurp(tmp.path / "y.log");
    }
    const std::regex added("Store: ([0-9,]+) new report");
    int total = 0;
    for (const char* log : {"x.log", "y.log"}) {
        const std::string text = slurp(tmp.path / log);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, added)) << text;
        total += std::stoi(m[1]);
    }
    // How the reports divide between the runs depends on timing, 100 and 60 or 160 and 0, but each
    // must be counted as new by exactly one of them.
    EXPECT_EQ(160, total);
    r = run_into(tmp.path, {"--store", store.string()});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(outputs(plain.path).json, outputs(tmp.path).json);
}

TEST(StoreCli, AStoreThatCannotBeUsedEndsTheRunWithOneLineAndKeepsThePage) {
    TempDir tmp;
    const fs::path reports = tmp.path / "reports";
    generate(reports, 200, 50);
    const fs::path page = tmp.path / "page.html";
    // Stands for the page of an earlier good run; each failure below must leave these words in
    // place.
    std::ofstream(page) << "earlier page";
    const std::vector<std::string> run{reports.string(), "--output", page.string(), "--no-geo", "--no-rdns",
                                       "--no-dns"};
    auto with_store = [&](const fs::path& store) {
        std::vector<std::string> a = run;
        a.insert(a.end(), {"--store", store.string()});
        return a;
    };
    // The message begins with an empty line and ends with a line break, so one line of error makes
    // exactly two line breaks. A third would mean a second message.
    auto expect_one_line = [&](const RunResult& r, const std::string& start, const fs::path& store) {
        EXPECT_EQ(1, r.status) << r.out << r.err;
        EXPECT_TRUE(r.err.starts_with("\n\u2717 Error: " + start)) << r.err;
        EXPECT_EQ(2, count_of(r.err, "\n")) << r.err;
        EXPECT_EQ("earlier page", slurp(page)) << store;
    };

    // Not a store: refused before anything is read, and left as it was.
    const fs::path notes = tmp.path / "notes.txt";
    std::ofstream(notes) << "my notes\n";
    RunResult r = run_binary(with_store(notes), tmp.path);
    expect_one_line(r, "Not a VelmoraKIST store: " + notes.string(), notes);
    EXPECT_EQ("my notes\n", slurp(notes));
    // No arrow line means that the store was checked before the first report was read.
    EXPECT_EQ(std::string::npos, r.out.find("  \u2192 ")) << r.out;

    // A disk that fills up while reports are added.
    const fs::path full = tmp.path / "full.sqlite";
    // The shell limits the size of files, in units of 512 bytes by POSIX, and then becomes the
    // binary through exec. The ignored XFSZ signal stays ignored across exec, so a write past the
    // limit fails with an error the program can report instead of ending it. "$0" is the binary
    // and "$@" its arguments.
    std::vector<std::string> limited{"-c", "ulimit -f 400; trap '' XFSZ; exec \"$0\" \"$@\"", VK_BINARY};
    for (const std::string& a : with_store(full)) limited.push_back(a);
    r = run_binary(limited, tmp.path, {}, std::nullopt, "/bin/sh");
    expect_one_line(r, "Cannot write the store " + full.string() + ": ", full);
    // What was added before is whole: the next run (with room) goes on from there.
    r = run_binary(with_store(full), tmp.path);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find(" file(s) already read were skipped")) << r.out;

    // A store that this user may read but not write.
    if (::geteuid() == 0) {
        // Only root can switch to another user, so this part is left out for others. Root itself
        // would not do as the reader, since file permissions do not stop it.
        const fs::path shared = tmp.path / "shared";
        fs::create_directories(shared);
        fs::permissions(shared, fs::perms::all);
        // The other user has to pass through the temporary folder to reach the shared one, so it
        // gets read and search rights there.
        fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);
        fs::copy_file(full, shared / "ro.sqlite");
        // Others may read the store but not write it, and this is the one obstacle the run should
        // meet.
        fs::permissions(shared / "ro.sqlite", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        // New reports give the run something to add, so it cannot get by with reading the store
        // alone.
        generate(shared / "more", 3, 2);
        for (const auto& e : fs::recursive_directory_iterator(shared / "more")) fs::permissions(e.path(), fs::perms::all);
        fs::permissions(shared / "more", fs::perms::all);
        const fs::path ro_page = shared / "page.html";
        std::ofstream(ro_page) << "earlier page";
        // The page is writable for everyone, so its staying as it was comes from the failed run
        // and not from its own permissions.
        fs::permissions(ro_page, fs::perms::all);
        // Nobody may not reach the build's own binary (a clone under /root): a copy it can reach.
        const fs::path binary = shared / "velmorakist";
        fs::copy_file(VK_BINARY, binary);
        fs::permissions(binary, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        r = run_binary({(shared / "more").string(), "--store", (shared / "ro.sqlite").string(), "--output",
                        ro_page.string(), "--no-geo", "--no-rdns", "--no-dns"},
                       shared, {}, uid_t{65534}, binary);
        EXPECT_EQ(1, r.status) << r.out << r.err;
        EXPECT_TRUE(r.err.starts_with("\n\u2717 Error: ")) << r.err;
        // Only the path of the store is expected, as the words around it depend on which step is
        // refused.
        EXPECT_NE(std::string::npos, r.err.find("the store " + (shared / "ro.sqlite").string())) << r.err;
        EXPECT_EQ(2, count_of(r.err, "\n")) << r.err;
        EXPECT_EQ("earlier page", slurp(ro_page));
    }
}

}  // namespace
}  // namespace vk
