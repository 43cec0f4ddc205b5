#include "ingest/copies.h"

#include <cstdint>
#include <cstdio>

namespace vk {
namespace {

struct Fnv {
    std::uint64_t h = 1469598103934665603ULL;
    void add(std::string_view s) {
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
        h = (h ^ 0xff) * 1099511628211ULL;  // ends each field, so "ab","c" differs from "a","bc"
    }
    void add(std::int64_t v) { add(std::to_string(v)); }
};

}  // namespace

std::string report_org_key(std::string_view org) {
    while (!org.empty() && (org.front() == ' ' || org.front() == '\t' || org.front() == '\r' || org.front() == '\n'))
        org.remove_prefix(1);
    while (!org.empty() && (org.back() == ' ' || org.back() == '\t' || org.back() == '\r' || org.back() == '\n'))
        org.remove_suffix(1);
    std::string key(org);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

std::string report_digest(const ReportMeta& meta, std::span<const ReportRecord> records) {
    // Two independent passes make the 64-bit hash a 128-bit one.
    Fnv a, b;
    b.h ^= 0x9e3779b97f4a7c15ULL;
    auto add = [&](auto v) {
        a.add(v);
        b.add(v);
    };
    for (std::string_view s : {std::string_view(meta.date_begin), std::string_view(meta.date_end),
                               std::string_view(meta.published_domain), std::string_view(meta.policy),
                               std::string_view(meta.pct), std::string_view(meta.adkim), std::string_view(meta.aspf)})
        add(s);
    for (const ReportRecord& r : records) {
        for (std::string_view s : {r.header_from, r.envelope_from, r.source_ip, r.disposition, r.dkim_policy,
                                   r.spf_policy})
            add(s);
        add(r.count);
        add(std::int64_t{r.spf_aligned} * 2 + std::int64_t{r.dkim_aligned});
        for (const SpfAuthResult& s : r.spf_details) {
            add(s.domain);
            add(s.scope);
            add(s.result);
        }
        add(std::string_view("|"));
        for (const DkimAuthResult& d : r.dkim_details) {
            add(d.domain);
            add(d.selector);
            add(d.result);
        }
        add(std::string_view("|"));
        for (const PolicyOverride& o : r.overrides) {
            add(o.type);
            add(o.comment);
        }
        add(std::string_view("#"));
    }
    char hex[33];
    std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(a.h),
                  static_cast<unsigned long long>(b.h));
    return hex;
}

}  // namespace vk
