// The history store against runs without it, on a synthetic year of a large domain: the real binary importing
// into a new store, a second run that finds nothing new, a page from the store alone, and the store's size.
//
// Usage: store_bench [reports=6000] [ip_pool=30000] [records_per_report=100] [binary]
//   (prints figures; never fails on time)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child_run.h"
#include "report_corpus.h"


namespace {

namespace fs = std::filesystem;
using namespace vk::bench;

/// The best of `times` runs by wall time; the shared machine makes single runs noisy.
ChildRun best_of(int times, const std::vector<std::string>& args, const fs::path& log,
                 const std::function<void()>& before = {}) {
    ChildRun best;
    for (int i = 0; i < times; ++i) {
        // Runs ahead of every attempt, not just the first, and outside the child's own
        // measurement. An empty function tests false and is skipped.
        if (before) before();
        const ChildRun r = run_child(args, log);
        // The first attempt is taken unconditionally, so the initial values in best are never
        // compared. The result is one whole run: CPU time and exit code belong to the attempt with
        // the lowest wall time.
        if (i == 0 || r.wall < best.wall) best = r;
    }
    return best;
}

void print(const char* what, const ChildRun& r) {
    std::printf("%-44s exit %d, wall %6.2f s, CPU %6.2f s\n", what, r.status, r.wall, r.cpu);
}

}  // namespace

int main(int argc, char** argv) {
    const int reports = argc > 1 ? std::atoi(argv[1]) : 6000;
    const unsigned ip_pool = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 30000;
    const int per_report = argc > 3 ? std::atoi(argv[3]) : 100;
    const std::string binary = argc > 4 ? argv[4] : VK_BINARY;
    const int times = 2;

    const fs::path work = fs::temp_directory_path() / ("vk-store-bench-" + std::to_string(::getpid()));
    // Reports get a sub-folder of their own, so the store, pages and logs written beside it are
    // not read as input.
    const fs::path dir = work / "reports";
    fs::create_directories(dir);
    const Corpus corpus = generate(dir, reports, ip_pool, per_report);
    const double n = static_cast<double>(corpus.records);
    std::printf("folder: %d reports, %zu records, %u source IPs at most, %.0f MB of XML (%.0f B/record)\n", reports,
                corpus.records, ip_pool, static_cast<double>(corpus.xml_bytes) / 1e6,
                static_cast<double>(corpus.xml_bytes) / n);

    const fs::path store = work / "history.sqlite";
    // The two flags give the three command lines needed: folder alone, folder with store, and
    // store alone. All of them write the same page.html, each run replacing the last one's page.
    auto args = [&](bool folder, bool with_store) {
        std::vector<std::string> a{binary};
        if (folder) a.push_back(dir.string());
        a.insert(a.end(), {"--output", (work / "page.html").string(), "--no-geo", "--no-rdns", "--no-dns"});
        if (with_store) a.insert(a.end(), {"--store", store.string()});
        return a;
    };
    auto fresh_store = [&] {
        // In WAL mode SQLite keeps -wal and -shm files beside the database, and a leftover one
        // must not meet a new database. Removing a file that does not exist is no error, so the
        // first call works too.
        for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(store.string() + suffix);
    };

    const ChildRun plain = best_of(times, args(true, false), work / "plain.log");
    print("no store:", plain);
    // Without fresh_store before each attempt, the second would find every report already stored,
    // finish sooner and be taken as the best import time.
    const ChildRun import = best_of(times, args(true, true), work / "import.log", fresh_store);
    print("import into a new store:", import);
    // No reset here: this run depends on the store left by the last import, and the page from the
    // store alone uses it as well.
    const ChildRun again = best_of(times, args(true, true), work / "again.log");
    print("second run, nothing new:", again);
    const ChildRun alone = best_of(times, args(false, true), work / "alone.log");
    print("page from the store alone:", alone);

    std::uintmax_t bytes = 0;
    // The -wal file counts because it can hold pages not yet moved into the main file. The -shm
    // file is only a shared index to it and holds no records.
    for (const char* suffix : {"", "-wal"})
        if (fs::exists(store.string() + suffix)) bytes += fs::file_size(store.string() + suffix);
    std::printf("import / no store:                 %.2fx (wall)  %.2fx (CPU)  [target <= 1.5]\n",
                import.wall / plain.wall, import.cpu / plain.cpu);
    // Both runs build a page from the same stored records, so the ratio shows what looking through
    // an already imported folder adds.
    std::printf("nothing new / page from the store: %.2fx (wall)  %.2fx (CPU)  [target <= 1.05]\n",
                again.wall / alone.wall, again.cpu / alone.cpu);
    std::printf("page from the store / no store:    %.2fx (wall)  %.2fx (CPU)  [target <= 1.0]\n",
                alone.wall / plain.wall, alone.cpu / plain.cpu);
    // With the defaults of 600,000 records, the target of 100 B/record allows a store of 60 MB.
    std::printf("store size: %.1f MB, %.1f B/record [target <= 100]\n", static_cast<double>(bytes) / 1e6,
                static_cast<double>(bytes) / n);

    // Any value other than 1, or no variable at all, deletes the folder with its reports, store,
    // pages and logs.
    if (const char* keep = std::getenv("VK_BENCH_KEEP"); keep && std::string(keep) == "1")
        std::printf("kept %s\n", work.c_str());
    else
        fs::remove_all(work);
    return 0;
}
