// End to end with the lookups off: the real binary over a synthetic folder of mixed containers, against the floor
// of reading, decompressing and a bare expat pass over the same files on one core, and what --json adds.
//
// Usage: e2e_bench [reports=20000] [ip_pool=5000] [records_per_report=0: mixed] [binary]
//   (prints figures; never fails on time). A year of a large domain: e2e_bench 6000 30000 100
//   VK_BENCH_RUNS=N runs the binary N times each way (default 2) and takes the fastest, as the machine may be shared.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/aggregate.h"
#include "ingest/containers.h"
#include "ingest/load.h"
#include "ingest/report_files.h"
#include "child_run.h"
#include "report_corpus.h"
#include "self_memory.h"


namespace {

namespace fs = std::filesystem;
using namespace vk::bench;

double cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

/// A "Vm…:" figure of /proc/self/status in bytes: VmRSS now, VmHWM the peak so far.
double vm_bytes(const char* key) { return static_cast<double>(std::max(0L, vk::bench::self_vm_kib(key))) * 1024.0; }

/// The floor, file by file: read and decompress as the loader does, then expat with empty handlers.
/// Returns the CPU seconds of the whole pass and, in `expat_only`, those of the expat calls.
double floor_pass(const fs::path& dir, double& expat_only) {
    expat_only = 0;
    const double t0 = cpu_now();
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const fs::path& p = e.path();
        auto parse = [&](const std::string& doc) {
            const double t = cpu_now();
            bare_expat(doc);
            expat_only += cpu_now() - t;
        };
        switch (vk::report_kind(p.filename().string())) {
            case vk::ReportKind::xml:
                parse(vk::read_file(p));
                break;
            case vk::ReportKind::gzip:
                parse(vk::gunzip_file(p));
                break;
            case vk::ReportKind::zip:
                vk::read_zip_xml_file(p, [&](std::string_view, std::string_view d) { parse(std::string(d)); });
                break;
            // The benchmark writes no mail; the floor is of plain report files.
            case vk::ReportKind::eml:
            case vk::ReportKind::mbox:
            case vk::ReportKind::none:
                break;
        }
    }
    return cpu_now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
    const int reports = argc > 1 ? std::atoi(argv[1]) : 20000;
    const unsigned ip_pool = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 5000;
    const int per_report = argc > 3 ? std::atoi(argv[3]) : 0;
    const std::string binary = argc > 4 ? argv[4] : VK_BINARY;

    const fs::path tmp = fs::temp_directory_path();
    const fs::space_info space = fs::space(tmp);
    if (space.available < (std::uintmax_t{3} << 30)) {
        std::printf("only %.1f GB free under %s; the folder needs about 1 GB and the page more\n",
                    static_cast<double>(space.available) / 1e9, tmp.c_str());
        return 1;
    }
    const fs::path work = tmp / ("vk-e2e-bench-" + std::to_string(::getpid()));
    const fs::path dir = work / "reports";
    fs::create_directories(dir);

    const double g0 = cpu_now();
    const Corpus corpus = generate(dir, reports, ip_pool, per_report);
    std::uintmax_t disk = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) disk += e.file_size();
    const double mb = static_cast<double>(corpus.xml_bytes) / 1e6;
    std::printf("folder: %d reports (.xml, .xml.gz, .zip in turn), %.0f MB of XML in %.0f MB on disk, %zu records, "
                "%u source IPs at most, largest document %.2f MB (generated in %.0f s)\n",
                reports, mb, static_cast<double>(disk) / 1e6, corpus.records, ip_pool,
                static_cast<double>(corpus.largest) / 1e6, cpu_now() - g0);

    // 1. The real binary, end to end, without and with --json; the fastest of the runs of each.
    const char* runs_env = std::getenv("VK_BENCH_RUNS");
    const int runs = std::max(1, runs_env ? std::atoi(runs_env) : 2);
    const fs::path page = work / "page.html";
    const fs::path json = work / "results.json";
    const std::vector<std::string> args = {binary, dir.string(), "--output", page.string(), "--no-geo", "--no-rdns",
                                           "--no-dns"};
    std::vector<std::string> json_args = args;
    json_args.insert(json_args.end(), {"--json", json.string()});
    ChildRun run, with_json;
    for (int i = 0; i < runs; ++i) {
        const ChildRun a = run_child(args, work / "log.txt");
        if (i == 0 || a.wall < run.wall) run = a;
        const ChildRun b = run_child(json_args, work / "log-json.txt");
        if (i == 0 || b.wall < with_json.wall) with_json = b;
    }
    const double page_mb = fs::exists(page) ? static_cast<double>(fs::file_size(page)) / 1e6 : 0;
    const double json_mb = fs::exists(json) ? static_cast<double>(fs::file_size(json)) / 1e6 : 0;
    const double n = static_cast<double>(corpus.records);
    const double rss = static_cast<double>(run.max_rss_kib) * 1024.0;
    std::printf("velmorakist: exit %d, wall %.1f s, CPU %.1f s, %.0f records/s (CPU), peak RSS %.0f MB, page %.1f MB\n",
                run.status, run.wall, run.cpu, n / run.cpu, rss / 1e6, page_mb);
    std::printf("peak RSS beyond the largest document: %.0f B/record [target <= 400]; whole run %.0f MB"
                " [target <= 450 on a year of a large domain: e2e_bench 6000 30000 100]\n",
                (rss - static_cast<double>(corpus.largest)) / n, rss / 1e6);
    std::printf("with --json: exit %d, wall %.1f s, CPU %.1f s, peak RSS %.0f MB, JSON %.1f MB; extra wall %+.0f %%, "
                "extra CPU %+.0f %% [target <= 15 %%]\n",
                with_json.status, with_json.wall, with_json.cpu, static_cast<double>(with_json.max_rss_kib) * 1024.0 / 1e6,
                json_mb, (with_json.wall / run.wall - 1) * 100, (with_json.cpu / run.cpu - 1) * 100);

    // 2. Ingestion as the run does it, in this process: records aggregated file by file.
    std::ostringstream sink;
    malloc_trim(0);
    const double rss_before = vm_bytes("VmRSS:");
    double t0 = cpu_now();
    vk::Aggregation aggregation = vk::begin_aggregate();
    const vk::LoadCounts counts = vk::load_folder_each(
        dir, std::nullopt, [&](std::vector<vk::ReportRecord>& rs) { vk::aggregate_more(*aggregation, rs); }, sink);
    const vk::AggregateResult agg = vk::finish_aggregate(std::move(aggregation));
    const double t_load = cpu_now() - t0;
    const std::size_t loaded = counts.record_count;
    const double rss_peak = vm_bytes("VmHWM:") - rss_before;
    std::printf("load and aggregate in this process: %zu records, %zu IPs in %.1f s CPU (%.0f MB/s of XML);"
                " resident growth at the peak %.0f B/record; sizeof(ReportRecord) %zu B\n",
                loaded, agg.by_ip.size(), t_load, mb / t_load, rss_peak / static_cast<double>(loaded),
                sizeof(vk::ReportRecord));

    // 3. The floor over the same files, on one core.
    // Its CPU time is its wall time on an idle core; on a busy machine the CPU time is the steadier figure.
    double expat = 0;
    const auto floor_start = std::chrono::steady_clock::now();
    const double t_floor = floor_pass(dir, expat);
    const double floor_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - floor_start).count();
    std::printf("floor (read + decompress + bare expat, one core): %.1f s CPU (%.0f MB/s), wall %.1f s, of which expat"
                " %.1f s (%.0f MB/s)\n",
                t_floor, mb / t_floor, floor_wall, expat, mb / expat);
    std::printf("ratio: end to end wall / floor %.2fx [target <= 1.5 on 2 cores] (against the floor's wall %.2fx);"
                " end to end CPU / floor %.2fx; load and aggregate CPU / floor %.2fx; with --json wall / floor %.2fx\n",
                run.wall / t_floor, run.wall / floor_wall, run.cpu / t_floor, t_load / t_floor,
                with_json.wall / t_floor);

    // VK_BENCH_KEEP=1 leaves the folder for profiling the binary by hand.
    if (const char* keep = std::getenv("VK_BENCH_KEEP"); keep && std::string(keep) == "1")
        std::printf("kept %s\n", dir.c_str());
    else
        fs::remove_all(work);
    return 0;
}
