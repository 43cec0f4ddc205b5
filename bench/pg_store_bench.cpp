// Importing into a store on PostgreSQL against the SQLite file: the real binary over the year folder, lookups off.
//
// Usage: pg_store_bench [reports=6000] [ip_pool=30000] [records_per_report=100] [binary]
//   (prints figures; never fails on time). It starts its own PostgreSQL 15 on 127.0.0.1 with the server's
//   default durability (fsync and synchronous commit on), as a team's server runs.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_run.h"
#include "report_corpus.h"
#include "store/pg_server.h"

namespace {

namespace fs = std::filesystem;
using vk::bench::ChildRun;
using vk::bench::run_child;

}  // namespace

// The order of the child runs is part of the measurement: the first PostgreSQL run must fill the
// database so that the second finds the same reports there, and the page from the store alone
// needs what they left behind.
int main(int argc, char** argv) {
    const int reports = argc > 1 ? std::atoi(argv[1]) : 6000;
    const unsigned ip_pool = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 30000;
    const int per_report = argc > 3 ? std::atoi(argv[3]) : 100;
    const std::string binary = argc > 4 ? argv[4] : VK_BINARY;

    // The server object has to outlive the last child run and the size query near the end. A
    // non-empty why_not ends the benchmark before the work folder exists, so that path leaves
    // nothing to delete.
    vk::testing::PgServer pg(/*durable=*/true);
    if (!pg.why_not.empty()) {
        std::printf("PostgreSQL test server unavailable: %s\n", pg.why_not.c_str());
        return 1;
    }
    // The process ID in the name keeps two benchmarks running at once out of each other's files.
    const fs::path work = fs::temp_directory_path() / ("vk-pg-bench-" + std::to_string(::getpid()));
    const fs::path dir = work / "reports";
    fs::create_directories(dir);
    // A positive per_report gives every report the same number of records: 6000 reports of 100
    // make 600,000, the divisor for the per-record figures below.
    const vk::bench::Corpus corpus = vk::bench::generate(dir, reports, ip_pool, per_report);
    const double n = static_cast<double>(corpus.records);
    std::printf("folder: %d reports, %zu records, %u source IPs at most\n", reports, corpus.records, ip_pool);

    const std::vector<std::string> lookups_off{"--no-geo", "--no-rdns", "--no-dns"};
    // The name goes into both the page and the log file, so each run needs its own or it
    // overwrites another's output. The env entries hand the password to the child outside its
    // argument list.
    auto run = [&](const std::string& name, const std::string& store, const std::vector<std::string>& env) {
        std::vector<std::string> args{binary, dir.string(), "--output", (work / (name + ".html")).string(),
                                      "--store", store};
        args.insert(args.end(), lookups_off.begin(), lookups_off.end());
        const ChildRun r = run_child(args, work / (name + ".log"), env, true);
        return r;
    };

    // Built by hand because the run lambda always adds --store, and this baseline must have none.
    std::vector<std::string> plain_args{binary, dir.string(), "--output", (work / "plain.html").string()};
    plain_args.insert(plain_args.end(), lookups_off.begin(), lookups_off.end());
    const ChildRun plain = run_child(plain_args, work / "plain.log", {}, true);
    const ChildRun sqlite = run("sqlite", (work / "history.sqlite").string(), {});
    const ChildRun postgres = run("postgres", pg.url(), {pg.password_env()});
    const ChildRun again = run("postgres-again", pg.url(), {pg.password_env()});
    // No report folder is passed here, so the page can draw only on records imported by the runs
    // above.
    const ChildRun from_store = run_child({binary, "--store", pg.url(), "--output", (work / "from-store.html").string(),
                                           "--no-geo", "--no-rdns", "--no-dns"},
                                          work / "from-store.log", {pg.password_env()}, true);

    std::printf("no store:   exit %d, wall %6.1f s, CPU %6.1f s, %8.0f records/s\n", plain.status, plain.wall,
                plain.cpu, n / plain.wall);
    std::printf("SQLite:     exit %d, wall %6.1f s, CPU %6.1f s, %8.0f records/s imported (%.2fx the run without)\n",
                sqlite.status, sqlite.wall, sqlite.cpu, n / sqlite.wall, sqlite.wall / plain.wall);
    std::printf("PostgreSQL: exit %d, wall %6.1f s, CPU %6.1f s, %8.0f records/s imported (%.2fx the run without,"
                " %.2fx SQLite)\n",
                postgres.status, postgres.wall, postgres.cpu, n / postgres.wall, postgres.wall / plain.wall,
                postgres.wall / sqlite.wall);
    std::printf("PostgreSQL, same folder again (nothing new): wall %.1f s; page from the store alone: wall %.1f s\n",
                again.wall, from_store.wall);
    // The answer comes back as text, hence the atof below. The figure covers the whole database,
    // so fixed overhead weighs more per record in a small corpus.
    const std::string size = pg.query("SELECT pg_database_size('vk')");
    // file_size throws for a missing file, so the existence check turns a run that left no SQLite
    // file into 0 bytes/record.
    std::printf("PostgreSQL database size: %.0f bytes/record (with indexes); SQLite file: %.0f bytes/record\n",
                std::atof(size.c_str()) / n,
                fs::exists(work / "history.sqlite")
                    ? static_cast<double>(fs::file_size(work / "history.sqlite")) / n
                    : 0.0);

    // Only the exact value 1 keeps the folder. The null test comes first because a std::string
    // must not be built from a null pointer.
    if (const char* keep = std::getenv("VK_BENCH_KEEP"); keep && std::string(keep) == "1")
        std::printf("kept %s\n", work.c_str());
    else
        fs::remove_all(work);
    return 0;
}
