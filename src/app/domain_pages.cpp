/*
 * Writes one HTML page per domain into a folder and then an index of them. The constructor of
 * DomainPageWriter makes the folder; each write judges one domain's figures, builds its page and
 * keeps a small row about it, and finish sorts the rows and writes index.html, so it belongs after
 * the last write. The geolocation and reverse DNS maps are held by reference and must outlive the
 * writer.
 */
#include "app/domain_pages.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "analysis/impact.h"
#include "analysis/recommendations.h"
#include "analysis/senders.h"
#include "common/errors.h"
#include "common/escape.h"
#include "common/format.h"
#include "common/text.h"
#include "enrich/dns_records.h"
#include "report/html.h"
#include "report/write.h"

namespace vk {

PageVerdicts page_verdicts(const AggregateResult& agg, const std::vector<SenderGroup>& groups, const DnsRecords& dns,
                           const std::string& domain, Identification id) {
    PageVerdicts v;
    v.impact = policy_impact(agg, groups, id);
    // Needs v.impact filled in already, so the two steps cannot change places.
    v.recs = build_recommendations(agg, groups, dns, domain, v.impact);
    return v;
}

std::string domain_page_name(std::string_view domain) {
    std::string name;
    for (char c : domain) {
        const char l = lower_ascii(c);
        const bool plain = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '.' || l == '-';
        name += plain ? l : '_';
    }
    const std::string lowered = lower_text(domain);
    // Notes a change before the lines below shorten or mend the name. "a_b.com" keeps its name,
    // while "a/b.com" turns into "a_b.com" plus a digest, so the two get different files.
    bool changed = name != lowered || name.empty() || name.front() == '.' || name == "index" || name.size() > 100;
    if (name.size() > 100) name.resize(100);
    if (!name.empty() && name.front() == '.') name.front() = '_';
    if (changed) {
        // FNV-1a over the lower-cased domain (the pages are keyed by it): stable across builds and machines.
        std::uint64_t h = 14695981039346656037ull;
        for (unsigned char c : lowered) h = (h ^ c) * 1099511628211ull;
        char tag[20];
        // Keeps 48 bits as 12 hex digits. The longest name is then 100 + 13 + 5 = 118 characters
        // with "~" and ".html".
        std::snprintf(tag, sizeof tag, "~%012llx", static_cast<unsigned long long>(h & 0xffffffffffffull));
        name += tag;
    }
    return name + ".html";
}

namespace {

std::string verdict(const DomainImpact& d) {
    std::string line = impact_line(d);
    const std::string head = "  \u2696  " + d.domain + " at p=reject: ";
    // Drops impact_line's own lead, which must match head exactly; if it does not, the line is
    // kept whole.
    if (line.starts_with(head)) line = line.substr(head.size());
    switch (d.verdict) {
        case Verdict::ready: return "Ready for p=reject \u2014 " + line;
        case Verdict::enforced: return "Enforced (p=reject) \u2014 " + line;
        case Verdict::not_known: return verdict_text(d);
        case Verdict::not_ready: break;
    }
    return "Not ready for p=reject \u2014 " + line;
}

using Row = DomainPageWriter::Row;

}  // namespace

DomainPageWriter::DomainPageWriter(std::filesystem::path dir, const GeoMap& geo, const RdnsMap& rdns,
                                   bool self_contained, std::string generated,
                                   std::function<void(const std::string&)> log, Identification id)
    : dir_(std::move(dir)), geo_(geo), rdns_(rdns), self_contained_(self_contained), generated_(std::move(generated)),
      log_(std::move(log)), id_(id) {
    // An existing folder is no error here; a real failure becomes a ReportError.
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) throw ReportError("Cannot write " + dir_.string() + ": " + ec.message());
}

void DomainPageWriter::write(const std::string& domain, const AggregateResult& agg, std::size_t records,
                             std::size_t reports) {
    const std::vector<SenderGroup> groups = build_sender_groups(agg, geo_, rdns_);
    // Left empty, so these pages are judged without live DNS records.
    const DnsRecords no_dns;
    const auto [impact, recs] = page_verdicts(agg, groups, no_dns, domain, id_);
    Row row;
    row.domain = domain;
    row.file = domain_page_name(domain);
    row.messages = agg.totals.messages;
    row.pass = agg.totals.pass;
    if (!agg.by_domain.empty()) row.policy = agg.by_domain.begin()->second.policy;
    if (!impact.empty()) row.verdict = verdict(impact.front());
    build_html({domain, generated_, reports, records, agg, geo_, rdns_, groups, recs, impact}, dir_ / row.file,
               self_contained_);
    // Recorded after the page is built, so a page that throws is not listed in the index.
    rows_.push_back(std::move(row));
    if (rows_.size() % 100 == 0) log_("  " + group_thousands(static_cast<std::int64_t>(rows_.size())) + " domain page(s)");
}

std::size_t DomainPageWriter::finish() {
    std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
        // Most messages first, equal counts by name.
        return a.messages != b.messages ? a.messages > b.messages : a.domain < b.domain;
    });
    write_file_atomic(dir_ / "index.html", domain_index_html(rows_, generated_));
    return rows_.size();
}

}  // namespace vk
