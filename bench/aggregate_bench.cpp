// Aggregates one million synthetic records from 200,000 IPs and prints the time and the peak memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/aggregate.h"

namespace {

// Builds a fixed set of synthetic records in memory, then measures one vk::aggregate call over
// them, so parsing and report files play no part. The figures come from getrusage, read before and
// after the call: CPU time as a difference, memory as a peak that can only rise. The input must
// therefore be complete, and its peak read, before the call starts. Nothing is random, so each run
// aggregates the same records.
constexpr std::size_t kRecords = 1'000'000;
constexpr std::size_t kIps = 200'000;

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;  // KiB on Linux
}

// CPU seconds used so far; steadier than wall time on a shared machine.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

std::vector<vk::ReportRecord> make_records() {
    static const char* const orgs[] = {"google.com", "Yahoo",    "Mail.Ru", "Outlook.com", "Enterprise Outlook",
                                       "AMAZON-SES", "Mimecast", "web.de",  "GMX",         "NetEase"};
    static const char* const domains[] = {"example.com", "example.org", "shop.example.net"};
    static const char* const dispositions[] = {"none", "none", "none", "quarantine", "reject"};
    // Sized in full at once: growing step by step would briefly hold two buffers and raise the
    // input's peak, hiding part of what aggregate adds.
    std::vector<vk::ReportRecord> records(kRecords);
    std::shared_ptr<vk::ReportMeta> meta;
    for (std::size_t i = 0; i < kRecords; ++i) {
        // Reports of 100 records each; a report's records share its metadata and its store of texts.
        const std::size_t report = i / 100;
        if (i % 100 == 0) {
            meta = std::make_shared<vk::ReportMeta>();
            meta->date = "2024-03-" + std::string(report % 30 < 9 ? "0" : "") + std::to_string(report % 30 + 1);
            meta->reporting_org = orgs[report % 10];
            meta->published_domain = domains[report % 3];
            meta->policy = report % 2 ? "none" : "quarantine";
            meta->dkim_results.reserve(100);  // the records view its entries, which must not move
        }
        auto keep = [&meta](const std::string& t) { return vk::keep_text(meta->texts, t); };
        // Spread each IP's records over the list, as reports of many days interleave them.
        const std::size_t ip = (i * 7919) % kIps;
        vk::ReportRecord& r = records[i];
        r.source_ip =
            keep("10." + std::to_string(ip >> 16) + "." + std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF));
        // Counts run from 1 to 17 and sum to 8,999,964 over the million records.
        r.count = static_cast<std::int64_t>(1 + (i % 17));
        r.disposition = dispositions[i % 5];
        // Of 12 records in a row, one fails both policies (i = 0), two only SPF (4, 8) and three
        // only DKIM (3, 6, 9).
        r.spf_policy = i % 4 ? "pass" : "fail";
        r.dkim_policy = i % 3 ? "pass" : "fail";
        r.spf_aligned = i % 4 != 0;
        r.dkim_aligned = i % 5 != 0;
        r.envelope_from = keep("bounce" + std::to_string(ip % 5000) + ".sender.example");
        r.header_from = domains[i % 3];
        meta->dkim_results.push_back(vk::DkimAuthResult{domains[i % 3], keep("s" + std::to_string(i % 7)), "pass"});
        // Views the entry just pushed; a report of more than the 100 reserved entries would leave
        // earlier spans dangling.
        r.dkim_details = std::span(&meta->dkim_results.back(), 1);
        // Shared ownership keeps the viewed texts and results alive once meta moves on to the next
        // report.
        r.report = meta;
    }
    return records;
}

}  // namespace

int main() {
    const auto records = make_records();
    const long input_kib = peak_rss_kib();

    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const vk::AggregateResult agg = vk::aggregate(records);
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_start;
    const long peak_kib = peak_rss_kib();

    std::printf("records            %zu\n", records.size());
    std::printf("distinct IPs       %zu\n", agg.by_ip.size());
    std::printf("messages           %lld\n", static_cast<long long>(agg.totals.messages));
    std::printf("aggregate time     %.3f s wall, %.3f s CPU\n", elapsed, cpu);
    std::printf("peak RSS, input    %.1f MiB\n", input_kib / 1024.0);
    // The added figure is the rise of the peak, so memory reused from blocks freed earlier does
    // not show in it.
    std::printf("peak RSS, total    %.1f MiB (aggregate adds %.1f MiB)\n", peak_kib / 1024.0,
                (peak_kib - input_kib) / 1024.0);
    return 0;
}
