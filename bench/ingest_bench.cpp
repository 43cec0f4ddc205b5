// Ingestion throughput and memory: load_folder over a synthetic folder of reports, against a bare expat pass.
//
// Usage: ingest_bench [reports=2000] [keep]   (prints figures; never fails on time)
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

std::string gzip_bytes(const std::string& text) {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

void write_zip(const fs::path& path, const std::string& member, const std::string& text) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    zip_source_t* src = zip_source_buffer(za, text.data(), text.size(), 0);
    zip_file_add(za, member.c_str(), src, ZIP_FL_ENC_UTF_8);
    zip_close(za);  // compresses and writes while `text` is still alive
}

const char* const ORGS[] = {"google.com", "Yahoo! Inc.", "Outlook.com", "Mail.Ru", "GMX", "AOL", "Fastmail Pty Ltd",
                            "Amazon SES", "Zoho", "Mimecast"};
const char* const DOMAINS[] = {"example.com", "example.org", "shop.example.co.uk", "news.example.net"};

/// One report of about `records` records, in the shape real reporters send.
std::string make_report(std::mt19937& rng, int index, int records, bool namespaced) {
    std::ostringstream x;
    const char* org = ORGS[index % 10];
    const char* domain = DOMAINS[index % 4];
    const long begin = 1700000000L + 86400L * (index % 365);
    x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feedback"
      << (namespaced ? " xmlns=\"urn:ietf:params:xml:ns:dmarc-2.0\"" : "") << ">\n"
      << "  <version>1.0</version>\n  <report_metadata>\n    <org_name>" << org << "</org_name>\n"
      << "    <email>noreply-dmarc-support@" << domain << "</email>\n"
      << "    <extra_contact_info>https://support.example/dmarc</extra_contact_info>\n"
      << "    <report_id>" << 10000000000000000ULL + static_cast<unsigned long long>(rng()) << "</report_id>\n"
      << "    <date_range>\n      <begin>" << begin << "</begin>\n      <end>" << begin + 86399 << "</end>\n"
      << "    </date_range>\n  </report_metadata>\n  <policy_published>\n    <domain>" << domain << "</domain>\n"
      << "    <adkim>r</adkim>\n    <aspf>r</aspf>\n    <p>quarantine</p>\n    <sp>none</sp>\n    <pct>100</pct>\n"
      << "  </policy_published>\n";
    for (int r = 0; r < records; ++r) {
        const unsigned ip = rng();
        const bool pass = rng() % 4 != 0;
        x << "  <record>\n    <row>\n      <source_ip>" << (ip >> 24) << '.' << ((ip >> 16) & 255) << '.'
          << ((ip >> 8) & 255) << '.' << (ip & 255) << "</source_ip>\n      <count>" << 1 + rng() % 500
          << "</count>\n      <policy_evaluated>\n        <disposition>" << (pass ? "none" : "quarantine")
          << "</disposition>\n        <dkim>" << (pass ? "pass" : "fail") << "</dkim>\n        <spf>"
          << (pass ? "pass" : "fail") << "</spf>\n      </policy_evaluated>\n    </row>\n    <identifiers>\n"
          << "      <header_from>" << domain << "</header_from>\n      <envelope_from>bounce." << domain
          << "</envelope_from>\n    </identifiers>\n    <auth_results>\n      <dkim>\n        <domain>" << domain
          << "</domain>\n        <selector>selector" << r % 3 << "</selector>\n        <result>"
          << (pass ? "pass" : "fail") << "</result>\n      </dkim>\n";
        if (r % 3 == 0)
            x << "      <dkim>\n        <domain>esp-mailer.net</domain>\n        <selector>k1</selector>\n"
              << "        <result>pass</result>\n      </dkim>\n";
        x << "      <spf>\n        <domain>bounce." << domain << "</domain>\n        <scope>mfrom</scope>\n"
          << "        <result>" << (pass ? "pass" : "softfail") << "</result>\n      </spf>\n    </auth_results>\n"
          << "  </record>\n";
    }
    x << "</feedback>\n";
    return x.str();
}

struct Corpus {
    std::size_t xml_bytes = 0;
    std::size_t largest = 0;
    std::size_t records = 0;
};

Corpus generate(const fs::path& dir, int reports) {
    std::mt19937 rng(12345);
    Corpus c;
    for (int i = 0; i < reports; ++i) {
        // Mostly 20-120 records; every 200th report is a big one.
        const int records = i % 200 == 7 ? 2000 : 20 + static_cast<int>(rng() % 100);
        const std::string doc = make_report(rng, i, records, i % 10 == 3);
        c.xml_bytes += doc.size();
        c.largest = std::max(c.largest, doc.size());
        c.records += static_cast<std::size_t>(records);
        const std::string stem = std::string(ORGS[i % 10]).substr(0, 6) + "!" + DOMAINS[i % 4] + "!" +
                                 std::to_string(1700000000 + i) + "!" + std::to_string(1700086399 + i);
        const fs::path sub = dir / ("batch" + std::to_string(i % 20));
        fs::create_directories(sub);
        switch (i % 3) {
            case 0:
                std::ofstream(sub / (stem + ".xml"), std::ios::binary) << doc;
                break;
            case 1:
                std::ofstream(sub / (stem + ".xml.gz"), std::ios::binary) << gzip_bytes(doc);
                break;
            default:
                write_zip(sub / (stem + ".zip"), stem + ".xml", doc);
                break;
        }
    }
    return c;
}

void XMLCALL no_start(void*, const XML_Char*, const XML_Char**) {}
void XMLCALL no_end(void*, const XML_Char*) {}
void XMLCALL no_text(void*, const XML_Char*, int) {}

/// The floor: expat with empty handlers over one document.
void bare_expat(const std::string& doc, bool namespaces = false) {
    XML_Parser p = namespaces ? XML_ParserCreateNS(nullptr, '\x01') : XML_ParserCreate(nullptr);
    XML_SetElementHandler(p, no_start, no_end);
    XML_SetCharacterDataHandler(p, no_text);
    XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
    XML_ParserFree(p);
}

std::vector<std::string> read_documents(const fs::path& dir) {
    std::vector<std::string> docs;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const fs::path& p = e.path();
        switch (vk::report_kind(p.filename().string())) {
            case vk::ReportKind::xml:
                docs.push_back(vk::read_file(p));
                break;
            case vk::ReportKind::gzip:
                docs.push_back(vk::gunzip_file(p));
                break;
            case vk::ReportKind::zip:
                vk::read_zip_xml_file(p, [&](std::string_view, std::string_view d) { docs.emplace_back(d); });
                break;
            case vk::ReportKind::none:
                break;
        }
    }
    return docs;
}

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

}  // namespace

int main(int argc, char** argv) {
    const int reports = argc > 1 ? std::atoi(argv[1]) : 2000;
    const bool keep = argc > 2 && std::string(argv[2]) == "keep";
    const fs::path dir = fs::temp_directory_path() / ("vk-ingest-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    const Corpus corpus = generate(dir, reports);
    const double mb = static_cast<double>(corpus.xml_bytes) / 1e6;
    std::printf("folder %s: %d reports, %.1f MB of XML, %zu records, largest document %.2f MB\n", dir.c_str(),
                reports, mb, corpus.records, static_cast<double>(corpus.largest) / 1e6);

    // 1. load_folder end to end: listing, reading, decompressing, parsing, records kept.
    malloc_trim(0);
    const long rss_before = max_rss_kib();
    const std::size_t heap_before = g_live.load();
    g_peak.store(heap_before);
    std::ostringstream sink;
    auto t0 = cpu_now();
    vk::LoadResult loaded = vk::load_folder(dir, std::nullopt, sink);
    const double t_load = seconds_since(t0);
    const long rss_after = max_rss_kib();
    const std::size_t heap_peak = g_peak.load() - heap_before;
    const std::size_t heap_kept = g_live.load() - heap_before;
    const std::size_t n = loaded.records.size();
    std::printf("load_folder: %zu records from %zu files in %.3f s: %.1f MB/s of XML, %.0f records/s\n", n,
                loaded.file_count, t_load, mb / t_load, static_cast<double>(n) / t_load);

    const double per_rec_rss =
        (static_cast<double>(rss_after - rss_before) * 1024.0 - static_cast<double>(corpus.largest)) / static_cast<double>(n);
    const double per_rec_heap =
        (static_cast<double>(heap_peak) - static_cast<double>(corpus.largest)) / static_cast<double>(n);
    std::printf("peak memory beyond the largest document: %.0f B/record (ru_maxrss), %.0f B/record (C++ heap peak);"
                " heap kept after return %.0f B/record; sizeof(ReportRecord) = %zu B\n",
                per_rec_rss, per_rec_heap, static_cast<double>(heap_kept) / static_cast<double>(n),
                sizeof(vk::ReportRecord));
    loaded = {};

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
    std::printf("ratio to floor: load_folder %.0f%%, parse_xml %.0f%%\n", 100.0 * t_floor / t_load_best,
                100.0 * t_floor / t_parse);

    if (!keep) fs::remove_all(dir);
    return 0;
}
