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
                           const std::string& domain) {
    PageVerdicts v;
    v.impact = policy_impact(agg, groups);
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
    bool changed = name != lowered || name.empty() || name.front() == '.' || name == "index" || name.size() > 100;
    if (name.size() > 100) name.resize(100);
    if (!name.empty() && name.front() == '.') name.front() = '_';
    if (changed) {
        // FNV-1a over the lower-cased domain (the pages are keyed by it): stable across builds and machines.
        std::uint64_t h = 14695981039346656037ull;
        for (unsigned char c : lowered) h = (h ^ c) * 1099511628211ull;
        char tag[20];
        std::snprintf(tag, sizeof tag, "~%012llx", static_cast<unsigned long long>(h & 0xffffffffffffull));
        name += tag;
    }
    return name + ".html";
}

namespace {

std::string verdict(const DomainImpact& d) {
    std::string line = impact_line(d);
    const std::string head = "  \u2696  " + d.domain + " at p=reject: ";
    if (line.starts_with(head)) line = line.substr(head.size());
    return (d.ready ? "Ready for p=reject \u2014 " : "Not ready for p=reject \u2014 ") + line;
}

using Row = DomainPageWriter::Row;

std::string index_html(const std::vector<Row>& rows, std::string_view generated) {
    std::string h =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>VelmoraKIST \u2014 DMARC by domain</title><style>"
        "body{font-family:system-ui,sans-serif;margin:2rem;color:#1b1f24}table{border-collapse:collapse;width:100%}"
        "th,td{padding:.45rem .6rem;border-bottom:1px solid #d8dee4;text-align:left;vertical-align:top}"
        "td.n{text-align:right;font-variant-numeric:tabular-nums}th{background:#f3f5f7}"
        ".ok{color:#1a7f37}.no{color:#b35900}</style></head><body>\n<h1>DMARC by domain</h1>\n<p>";
    h += std::to_string(rows.size()) + " domain(s) \u00b7 generated ";
    append_html_escaped(h, generated);
    h += "</p>\n<table><thead><tr><th>Domain</th><th>Messages</th><th>DMARC pass</th><th>Policy</th>"
         "<th>Policy impact</th></tr></thead><tbody>\n";
    for (const Row& r : rows) {
        h += "<tr><td><a href=\"";
        append_html_escaped(h, percent_encode(r.file, "-._~"));
        h += "\">";
        append_html_escaped(h, r.domain);
        h += "</a></td><td class=\"n\">" + group_thousands(r.messages) + "</td><td class=\"n\">" +
             pct_1dp(r.pass, r.messages) + "%</td><td>";
        append_html_escaped(h, r.policy);
        h += std::string("</td><td class=\"") + (r.verdict.starts_with("Ready") ? "ok" : "no") + "\">";
        append_html_escaped(h, r.verdict);
        h += "</td></tr>\n";
    }
    h += "</tbody></table>\n</body></html>\n";
    return h;
}

}  // namespace

DomainPageWriter::DomainPageWriter(std::filesystem::path dir, const GeoMap& geo, const RdnsMap& rdns,
                                   bool self_contained, std::string generated,
                                   std::function<void(const std::string&)> log)
    : dir_(std::move(dir)), geo_(geo), rdns_(rdns), self_contained_(self_contained), generated_(std::move(generated)),
      log_(std::move(log)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) throw ReportError("Cannot write " + dir_.string() + ": " + ec.message());
}

void DomainPageWriter::write(const std::string& domain, const AggregateResult& agg, std::size_t records,
                             std::size_t reports) {
    const std::vector<SenderGroup> groups = build_sender_groups(agg, geo_, rdns_);
    const DnsRecords no_dns;
    const auto [impact, recs] = page_verdicts(agg, groups, no_dns, domain);
    Row row;
    row.domain = domain;
    row.file = domain_page_name(domain);
    row.messages = agg.totals.messages;
    row.pass = agg.totals.pass;
    if (!agg.by_domain.empty()) row.policy = agg.by_domain.begin()->second.policy;
    if (!impact.empty()) row.verdict = verdict(impact.front());
    build_html(records, agg, geo_, rdns_, groups, recs, no_dns, domain, reports, dir_ / row.file, impact,
               self_contained_, nullptr);
    rows_.push_back(std::move(row));
    if (rows_.size() % 100 == 0) log_("  " + group_thousands(static_cast<std::int64_t>(rows_.size())) + " domain page(s)");
}

std::size_t DomainPageWriter::finish() {
    std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
        return a.messages != b.messages ? a.messages > b.messages : a.domain < b.domain;
    });
    write_file_atomic(dir_ / "index.html", index_html(rows_, generated_));
    return rows_.size();
}

}  // namespace vk
