// A provider's fleet on a local two-shard ClickHouse cluster: records/s into the engine (no XML parsing counted),
// the time to build the index and every per-domain page from the store, and the page run's peak memory.
//
// Usage: fleet_bench [domains=1000] [records=6000000] [records_per_report=100] [binary]
//   (prints figures; never fails on time). It starts two clickhouse-server instances on 127.0.0.1 as the two
//   shards of one cluster, as the store tests do.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_run.h"
#include "common/text_store.h"
#include "ingest/load.h"
#include "store/clickhouse_server.h"
#include "store/store.h"


namespace {

namespace fs = std::filesystem;

/// One made-up report of `records` records for domain `d`: each domain sends through its own few dozen IPs and
/// a handful shared by many (the big providers), as a fleet's domains do.
vk::LoadedReport make_report(std::size_t i, std::size_t domains, std::size_t records) {
    auto meta = std::make_shared<vk::ReportMeta>();
    const std::size_t d = (i * 7919) % domains;
    const std::size_t day = i % 90;
    static const char* ORGS[] = {"google.com", "Yahoo", "Outlook.com", "Mail.Ru", "web.de", "comcast.net"};
    meta->reporting_org = ORGS[i % 6];
    meta->reporting_email = "noreply-dmarc@" + meta->reporting_org;
    meta->report_id = "fleet-" + std::to_string(i);
    meta->begin_time = 1704067200 + static_cast<std::int64_t>(day) * 86400;
    meta->end_time = meta->begin_time + 86399;
    char buf[16];
    std::snprintf(buf, sizeof buf, "2024-%02zu-%02zu", 1 + day / 30, 1 + day % 30);
    meta->date = meta->date_begin = meta->date_end = buf;
    meta->published_domain = "customer" + std::to_string(d) + ".example";
    meta->policy = d % 3 == 0 ? "reject" : d % 3 == 1 ? "quarantine" : "none";
    meta->source_file = "fleet/" + std::to_string(i) + ".xml";
    const std::string_view domain = vk::keep_text(meta->texts, meta->published_domain);
    const std::string_view pass = vk::keep_text(meta->texts, "pass"), fail = vk::keep_text(meta->texts, "fail");
    const std::string_view none = vk::keep_text(meta->texts, "none");
    const std::string_view mfrom = vk::keep_text(meta->texts, "mfrom");
    const std::string_view sel = vk::keep_text(meta->texts, "s1");
    meta->spf_results.reserve(records);
    meta->dkim_results.reserve(records);
    vk::LoadedReport r;
    r.label = meta->source_file;
    r.records.reserve(records);
    for (std::size_t k = 0; k < records; ++k) {
        const std::size_t h = (i * 131 + k * 17) % 40;
        // 40 IPs of the domain's own, and for 1 record in 4 one of 50 shared ones.
        const std::size_t ip = k % 4 == 0 ? 1000000 + h % 50 : d * 40 + h;
        std::snprintf(buf, sizeof buf, "10.%zu.%zu.%zu", (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
        const bool ok = (k + i) % 5 != 0;
        vk::ReportRecord rec;
        rec.source_ip = vk::keep_text(meta->texts, buf);
        rec.header_from = domain;
        rec.envelope_from = domain;
        rec.count = static_cast<std::int64_t>(1 + (k * 13 + i) % 40);
        rec.disposition = none;
        rec.dkim_policy = ok ? pass : fail;
        rec.spf_policy = ok ? pass : fail;
        rec.spf_aligned = ok;
        rec.dkim_aligned = ok;
        meta->spf_results.push_back({domain, mfrom, ok ? pass : fail});
        meta->dkim_results.push_back({domain, sel, ok ? pass : fail});
        r.records.push_back(rec);
    }
    for (std::size_t k = 0; k < records; ++k) {
        r.records[k].spf_details = std::span(meta->spf_results).subspan(k, 1);
        r.records[k].dkim_details = std::span(meta->dkim_results).subspan(k, 1);
        r.records[k].report = meta;
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t domains = argc > 1 ? std::stoul(argv[1]) : 1000;
    const std::size_t total = argc > 2 ? std::stoul(argv[2]) : 6000000;
    const std::size_t per_report = argc > 3 ? std::stoul(argv[3]) : 100;
    const std::string binary = argc > 4 ? argv[4] : VK_BINARY;
    const std::size_t reports = (total + per_report - 1) / per_report;

    // VK_FLEET_URL names a cluster already running (its password in VELMORAKIST_CLICKHOUSE_PASSWORD), to look
    // at the fleet's tables after the run; otherwise the bench starts its own two shards.
    std::optional<vk::testing::ClickHouseCluster> cluster;
    std::string url;
    if (const char* given = std::getenv("VK_FLEET_URL"); given && *given) {
        url = given;
    } else {
        cluster.emplace();
        if (!cluster->why_not.empty()) {
            std::printf("skipped: %s\n", cluster->why_not.c_str());
            return 0;
        }
        ::setenv("VELMORAKIST_CLICKHOUSE_PASSWORD", cluster->password.c_str(), 1);
        url = cluster->url("fleet");
    }
    std::printf("fleet: %zu domains, %zu reports of %zu records (%zu records) into 2 shards\n", domains, reports,
                per_report, reports * per_report);

    // Importing: reports are made in memory (nothing parsed) in batches of 50,000 records; only import() counts.
    double import_s = 0;
    {
        auto store = vk::open_store(url);
        const std::size_t batch = std::max<std::size_t>(1, 50000 / per_report);
        for (std::size_t first = 0; first < reports; first += batch) {
            std::vector<vk::LoadedReport> made;
            for (std::size_t i = first; i < std::min(reports, first + batch); ++i)
                made.push_back(make_report(i, domains, per_report));
            const vk::FileSource source{"/fleet/batch-" + std::to_string(first), first, 1};
            const auto t0 = std::chrono::steady_clock::now();
            store->import(source, made);
            import_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if ((first / batch) % 20 == 0) {
                std::printf("  %zu records ...\n", std::min(reports, first + batch) * per_report);
                std::fflush(stdout);
            }
        }
        const auto t0 = std::chrono::steady_clock::now();
        const std::size_t stored = store->report_count();  // sends what is still kept
        import_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("import: %zu reports stored in %.1f s: %.0f records/s\n", stored, import_s,
                    static_cast<double>(reports * per_report) / import_s);
    }

    // The pages: one run of the real binary from the store alone.
    vk::testing::TempDir out;
    const fs::path log = out.path / "run.log";
    std::vector<std::string> args{binary, "--store", url, "--no-geo", "--no-rdns", "--no-dns",
                                  "--output", (out.path / "all.html").string(), "--pages-per-domain",
                                  (out.path / "pages").string()};
    const vk::bench::ChildRun run = vk::bench::run_child(args, log, {}, true);
    std::size_t pages = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out.path / "pages", ec)) pages += e.path().filename() != "index.html";
    std::printf("pages: %zu domain pages and the index in %.1f s (cpu %.1f s), exit %d\n", pages, run.wall, run.cpu,
                run.status);
    std::printf("client peak memory (page run): %.0f MB\n", static_cast<double>(run.max_rss_kib) / 1024.0);
    return 0;
}
