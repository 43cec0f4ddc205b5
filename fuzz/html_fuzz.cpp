// Fuzz target: page assembly from records, geolocation, host names and DNS values whose every text is fuzzed.
// The page must be written, and no text may open or close a script or style element of its own.
#include <fuzzer/FuzzedDataProvider.h>
#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/aggregate.h"
#include "analysis/impact.h"
#include "analysis/recommendations.h"
#include "analysis/senders.h"
#include "common/dates.h"
#include "common/text.h"
#include "report/html.h"
#include "report/results_json.h"

namespace {

namespace fs = std::filesystem;

const fs::path& output_path() {
    static const fs::path path = [] {
        // tmpfs when there is one: the page is written on every run.
        const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        static std::string dir = (base / "vk-html-fuzz-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(dir, ec);
        });
        return fs::path(dir) / "page.html";
    }();
    return path;
}

/// Fuzzed text as the earlier stages hand it on: valid UTF-8 (they decode XML, JSON and file names).
std::string text(FuzzedDataProvider& in, std::size_t max = 24) { return vk::valid_utf8(in.ConsumeRandomLengthString(max)); }

/// A day text as the parser writes it: "%Y-%m-%d" within years 1970 to 9999, or "unknown".
std::string day(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) return "unknown";
    const auto secs = in.ConsumeIntegralInRange<std::int64_t>(0, 253402300799);
    return vk::day_text(std::chrono::sys_seconds{std::chrono::seconds{secs}});
}

/// A text either new or taken from `pool`, so that IPs, domains and organisations repeat across records.
std::string pooled(FuzzedDataProvider& in, std::vector<std::string>& pool) {
    if (!pool.empty() && in.ConsumeBool()) return pool[in.ConsumeIntegralInRange<std::size_t>(0, pool.size() - 1)];
    pool.push_back(text(in));
    return pool.back();
}

/// Occurrences of "<" followed by `tag` in any case. The scan runs in libc: instrumented loops over
/// the whole page would cost most of each run.
std::size_t count_tags(std::string_view page, std::string_view tag) {
    std::size_t n = 0;
    const char* end = page.data() + page.size();
    for (const char* p = page.data(); (p = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(end - p)))); ++p)
        n += static_cast<std::size_t>(end - p) > tag.size() && ::strncasecmp(p + 1, tag.data(), tag.size()) == 0;
    return n;
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    std::vector<std::string> ips, domains, orgs;
    std::vector<vk::ReportRecord> records(in.ConsumeIntegralInRange<std::size_t>(1, 12));
    for (vk::ReportRecord& r : records) {
        auto meta = std::make_shared<vk::ReportMeta>();
        vk::ReportMeta& m = *meta;
        auto keep = [&m](const std::string& t) { return vk::keep_text(m.texts, t); };
        m.source_file = text(in);
        m.reporting_org = pooled(in, orgs);
        m.reporting_email = text(in);
        m.report_id = text(in);
        m.date = m.date_begin = day(in);
        m.date_end = day(in);
        m.published_domain = pooled(in, domains);
        m.policy = in.ConsumeBool() ? text(in) : "reject";
        m.pct = text(in, 4);
        m.adkim = text(in, 2);
        m.aspf = text(in, 2);
        r.header_from = in.ConsumeBool() ? std::string_view(m.published_domain) : keep(pooled(in, domains));
        r.envelope_from = keep(pooled(in, domains));
        r.source_ip = keep(pooled(in, ips));
        r.count = in.ConsumeIntegral<std::int64_t>();
        r.disposition = keep(text(in, 12));
        r.dkim_policy = keep(text(in, 6));
        r.spf_policy = keep(text(in, 6));
        r.spf_aligned = in.ConsumeBool();
        r.dkim_aligned = in.ConsumeBool();
        for (std::size_t k = in.ConsumeIntegralInRange<std::size_t>(0, 2); k > 0; --k)
            m.spf_results.push_back({keep(pooled(in, domains)), keep(text(in, 8)), keep(text(in, 8))});
        for (std::size_t k = in.ConsumeIntegralInRange<std::size_t>(0, 2); k > 0; --k)
            m.dkim_results.push_back({keep(pooled(in, domains)), keep(text(in, 12)), keep(text(in, 8))});
        for (std::size_t k = in.ConsumeIntegralInRange<std::size_t>(0, 2); k > 0; --k)
            m.overrides.push_back({in.ConsumeBool() ? std::string_view("forwarded") : keep(text(in, 12)),
                                   keep(text(in, 24))});
        r.spf_details = m.spf_results;
        r.dkim_details = m.dkim_results;
        r.overrides = m.overrides;
        r.report = std::move(meta);
    }

    const vk::AggregateResult agg = vk::aggregate(records);
    vk::GeoMap geo;
    vk::RdnsMap rdns;
    for (const auto& [ip, stats] : agg.by_ip) {
        if (in.ConsumeBool())
            geo[ip] = vk::GeoInfo{text(in), text(in, 4), text(in), text(in), text(in), text(in), text(in)};
        if (in.ConsumeBool()) rdns[ip] = vk::RdnsName{text(in, 40), in.ConsumeBool()};
    }
    const std::vector<vk::SenderGroup> groups = vk::build_sender_groups(agg, geo, rdns);
    vk::DnsRecords dns;
    dns.looked_up = in.ConsumeBool();
    if (dns.looked_up) {
        if (in.ConsumeBool()) dns.spf = text(in, 64);
        if (in.ConsumeBool()) dns.dmarc = text(in, 64);
    }
    const std::string domain = in.ConsumeBool() ? std::string("all domains") : text(in);
    const std::vector<vk::Recommendation> recs = vk::build_recommendations(agg, groups, dns, domain);
    const std::vector<vk::DomainImpact> impact = vk::policy_impact(agg, groups);
    const std::size_t file_count = in.ConsumeIntegral<std::uint16_t>();
    vk::build_html({domain, "2025-01-01 00:00 UTC", file_count, records.size(), agg, geo, rdns, groups, recs, impact,
                    nullptr, nullptr, nullptr, &dns},
                   output_path());

    // The results document must stay valid JSON whatever the texts hold.
    const std::string json = vk::results_json({domain, "2025-01-01 00:00 UTC", file_count, records.size(), agg, geo,
                                               rdns, groups, recs, impact});
    if (!nlohmann::json::accept(json)) {
        std::fprintf(stderr, "results JSON broken by a fuzzed text\n");
        std::abort();
    }

    // The template holds four script elements (the charts' data and code come before the IP data) and one style
    // element; an escaping fault adds or ends one.
    const std::string page = slurp(output_path());
    if (count_tags(page, "script") != 4 || count_tags(page, "/script") != 4 || count_tags(page, "style") != 1 ||
        count_tags(page, "/style") != 1) {
        std::fprintf(stderr, "page structure broken by a fuzzed text\n");
        std::abort();
    }
    return 0;
}
