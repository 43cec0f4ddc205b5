// Ingestion throughput and memory: load_folder over a synthetic folder of reports, against a bare expat pass.
//
// Usage: ingest_bench [reports=2000] [ip_pool=0: a new IP per record] [keep]   (prints figures; never fails on time)
// Memory and time are measured as a run reads a folder (records aggregated file by file) and with every record kept.
// Build it in a Release tree: cmake -B build-rel -DCMAKE_BUILD_TYPE=Release && ninja -C build-rel ingest_bench
#include <expat.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "report_corpus.h"
#include "analysis/aggregate.h"
#include "ingest/containers.h"
#include "ingest/load.h"
#include "ingest/parse.h"
#include "ingest/report_files.h"

namespace fs = std::filesystem;

// Heap accounting of every C++ allocation, to see the peak that records and buffers reach.
static std::atomic<std::size_t> g_live{0}, g_peak{0};

static void count_alloc(void* p) {
    if (!p) return;
    const std::size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    count_alloc(p);
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    g_live.fetch_sub(malloc_usable_size(p));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace vk::bench;

long max_rss_kib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// CPU time of the process: the machine is shared, and wall-clock figures wander with the neighbours' load.
using CpuTime = double;
CpuTime cpu_now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
double seconds_since(CpuTime t0) { return cpu_now() - t0; }

double wall_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const int reports = argc > 1 ? std::atoi(argv[1]) : 2000;
    const unsigned ip_pool = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 0;
    const bool keep = std::string(argv[argc - 1]) == "keep";
    const fs::path dir = fs::temp_directory_path() / ("vk-ingest-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    const Corpus corpus = generate(dir, reports, ip_pool);
    const double mb = static_cast<double>(corpus.xml_bytes) / 1e6;
    std::printf("folder %s: %d reports, %.1f MB of XML, %zu records, largest document %.2f MB\n", dir.c_str(),
                reports, mb, corpus.records, static_cast<double>(corpus.largest) / 1e6);

    // 1. load_folder keeping every record: what the record layout costs.
    malloc_trim(0);
    long rss_before = max_rss_kib();
    std::size_t heap_before = g_live.load();
    std::ostringstream sink;
    g_peak.store(heap_before);
    double w0 = wall_now();
    auto t0 = cpu_now();
    vk::LoadResult loaded = vk::load_folder(dir, std::nullopt, sink);
    const double t_load = seconds_since(t0), w_load = wall_now() - w0;
    const long rss_after = max_rss_kib();
    const std::size_t heap_peak = g_peak.load() - heap_before;
    const std::size_t heap_kept = g_live.load() - heap_before;
    const std::size_t n = loaded.records.size();
    std::printf("load_folder: %zu records from %zu files in %.2f s wall, %.3f s CPU: %.1f MB/s of XML (CPU), %.0f records/s\n",
                loaded.records.size(), loaded.file_count, w_load, t_load, mb / t_load,
                static_cast<double>(n) / t_load);

    const double per_rec_rss =
        (static_cast<double>(rss_after - rss_before) * 1024.0 - static_cast<double>(corpus.largest)) / static_cast<double>(n);
    const double per_rec_heap =
        (static_cast<double>(heap_peak) - static_cast<double>(corpus.largest)) / static_cast<double>(n);
    std::printf("records held: peak memory beyond the largest document: %.0f B/record (ru_maxrss), %.0f B/record (C++ heap peak);"
                " heap kept after return %.0f B/record; sizeof(ReportRecord) = %zu B\n",
                per_rec_rss, per_rec_heap, static_cast<double>(heap_kept) / static_cast<double>(n),
                sizeof(vk::ReportRecord));
    loaded = {};

    // 2. As a run reads a folder: each file's records go to the aggregation and are freed with their file.
    // (ru_maxrss is a high-water mark that step 1 already raised, so only the heap tells this step's peak.)
    malloc_trim(0);
    rss_before = max_rss_kib();
    heap_before = g_live.load();
    g_peak.store(heap_before);
    w0 = wall_now();
    t0 = cpu_now();
    vk::Aggregation aggregation = vk::begin_aggregate();
    const vk::LoadCounts streamed = vk::load_folder_each(
        dir, std::nullopt, [&](std::vector<vk::ReportRecord>& rs) { vk::aggregate_more(*aggregation, rs); }, sink);
    const vk::AggregateResult agg = vk::finish_aggregate(std::move(aggregation));
    const double t_stream = seconds_since(t0), w_stream = wall_now() - w0;
    const double per_rec_stream_heap =
        (static_cast<double>(g_peak.load() - heap_before) - static_cast<double>(corpus.largest)) / static_cast<double>(n);
    std::printf("load and aggregate file by file (as a run does): %zu records, %zu IPs, %.2f s wall, %.2f s CPU;"
                " C++ heap peak beyond the largest document %.0f B/record [target <= 400]%s\n",
                streamed.record_count, agg.by_ip.size(), w_stream, t_stream, per_rec_stream_heap,
                agg.by_ip.size() * 2 > n ? " (mostly one record per IP: this is what an IP's statistics cost)" : "");

    // 3. One reading thread against the pool, by the wall clock (the machine is shared: compare with care).
    for (unsigned workers : {1u, 0u}) {
        std::ostringstream quiet;
        w0 = wall_now();
        t0 = cpu_now();
        vk::load_folder_each(dir, std::nullopt, [](std::vector<vk::ReportRecord>&) {}, quiet, workers);
        std::printf("load_folder_each with %s: %.2f s wall, %.2f s CPU\n",
                    workers == 1 ? "1 thread" : "the pool", wall_now() - w0, seconds_since(t0));
    }

    // Best of three for each pass: the machine is shared, so single timings wander.
    constexpr int ROUNDS = 5;
    double t_load_best = t_load;
    for (int i = 1; i < ROUNDS; ++i) {
        t0 = cpu_now();
        std::ostringstream quiet;
        vk::LoadResult again = vk::load_folder(dir, std::nullopt, quiet);
        t_load_best = std::min(t_load_best, seconds_since(t0));
    }

    // 2. parse_xml alone over the documents in memory, and 3. the bare expat floor over the same bytes.
    const std::vector<std::string> docs = read_documents(dir);
    std::size_t parsed = 0;
    double t_parse = 1e9, t_floor = 1e9, t_floor_ns = 1e9;
    for (int i = 0; i < ROUNDS; ++i) {
        parsed = 0;
        t0 = cpu_now();
        for (const std::string& d : docs) parsed += vk::parse_xml(d, "bench.xml", sink).size();
        t_parse = std::min(t_parse, seconds_since(t0));
        t0 = cpu_now();
        for (const std::string& d : docs) bare_expat(d);
        t_floor = std::min(t_floor, seconds_since(t0));
        t0 = cpu_now();
        for (const std::string& d : docs) bare_expat(d, true);
        t_floor_ns = std::min(t_floor_ns, seconds_since(t0));
    }
    std::size_t unpacked = 0;
    t0 = cpu_now();
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const fs::path& p = e.path();
        if (vk::report_kind(p.filename().string()) == vk::ReportKind::gzip) unpacked += vk::gunzip_file(p).size();
        if (vk::report_kind(p.filename().string()) == vk::ReportKind::zip)
            vk::read_zip_xml_file(p, [&](std::string_view, std::string_view d) { unpacked += d.size(); });
    }
    const double t_unpack = seconds_since(t0);

    std::printf("CPU time, best of %d: load_folder %.1f MB/s (%.0f records/s); parse_xml in memory %.1f MB/s (%zu records)\n",
                ROUNDS, mb / t_load_best, static_cast<double>(n) / t_load_best, mb / t_parse, parsed);
    std::printf("bare expat floor: %.1f MB/s (with namespace processing: %.1f MB/s)\n", mb / t_floor,
                mb / t_floor_ns);
    std::printf("reading and decompressing the .gz and .zip files alone: %.2f s for %.1f MB\n", t_unpack,
                static_cast<double>(unpacked) / 1e6);
    std::printf("ratio to floor: load_folder %.0f%%, parse_xml %.0f%% (CPU speed against the floor's)\n",
                100.0 * t_floor / t_load_best, 100.0 * t_floor / t_parse);
    std::printf("wall time of load and aggregate / CPU time of the floor (read + inflate + bare expat, one core): "
                "%.2fx [target <= 1.0]\n",
                w_stream / (t_floor + t_unpack));

    // 4. Documents whose one long token spans thousands of pieces, fed in pieces of 1 to 64 bytes as a gzip's
    // inflated chunks can be, against the same document whole: the pieces should cost what the whole costs.
    const std::string tail = "<record><row><source_ip>192.0.2.1</source_ip><count>1</count></row></record></feedback>";
    const struct {
        const char* what;
        std::string doc;
    } long_tokens[] = {
        {"a comment of 460 KB", "<feedback><!--" + std::string(460000, 'c') + "-->" + tail},
        {"an attribute of 460 KB", "<feedback a='" + std::string(460000, 'a') + "'>" + tail},
        {"a text of 460 KB", "<feedback><x>" + std::string(460000, 't') + "</x>" + tail},
    };
    for (const auto& lt : long_tokens) {
        std::ostringstream quiet;
        t0 = cpu_now();
        const std::size_t whole_records = vk::parse_xml(lt.doc, "bench.xml", quiet).size();
        const double t_whole = seconds_since(t0);
        std::mt19937 rng(7);
        t0 = cpu_now();
        vk::ReportParsePtr p = vk::start_report("bench.xml");
        for (std::size_t at = 0; at < lt.doc.size();) {
            const std::size_t len = std::min<std::size_t>(lt.doc.size() - at, 1 + rng() % 64);
            if (!vk::parse_piece(*p, std::string_view(lt.doc).substr(at, len))) break;
            at += len;
        }
        const std::size_t piece_records = vk::finish_report(*p, quiet).size();
        std::printf("%s: whole %.4f s CPU, in pieces of 1-64 bytes %.4f s CPU (%zu and %zu records)\n", lt.what,
                    t_whole, seconds_since(t0), whole_records, piece_records);
    }

    if (!keep) fs::remove_all(dir);
    return 0;
}
