#include "report/csv.h"

#include <string_view>
#include <vector>

#include "common/format.h"
#include "report/lookup.h"

namespace vk {

namespace {

// Anyone can mail a report to a domain's reporting address, so these texts are attacker-controlled; a leading quote
// stops a spreadsheet from reading them as a formula.
bool starts_formula(std::string_view s) {
    if (s.empty()) return false;
    switch (s.front()) {
        case '=':
        case '+':
        case '-':
        case '@':
        case '\t':
        case '\r': return true;
        default: return false;
    }
}

void append_text_field(std::string& out, std::string_view s) {
    std::string defused;
    if (starts_formula(s)) {
        defused = "'";
        defused += s;
        s = defused;
    }
    if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += s;
        return;
    }
    out.push_back('"');
    for (char c : s) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

// Texts joined by `sep`; the items are strings or views.
template <class Texts>
std::string join(const Texts& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += sep;
        out += items[i];
    }
    return out;
}

std::string date_range(const std::vector<std::string_view>& dates) {
    if (dates.empty()) return "";
    if (dates.size() == 1) return std::string(dates.front());
    return std::string(dates.front()) + "\u2013" + std::string(dates.back());
}

}  // namespace

std::string build_csv_data(const AggregateResult& agg, const GeoMap& geo, const RdnsMap& rdns,
                           std::span<const SenderGroup> sender_groups) {
    const auto sender_of = sender_of_ip(sender_groups);
    const GeoInfo no_geo;

    std::string out =
        "sender_name,sender_category,source_ip,rdns,geo_country,geo_city,geo_isp,published_domain,reporting_org,"
        "date_range,count,dmarc_pass,dmarc_fail,pass_pct,spf_aligned,dkim_aligned,disposition,flags\r\n";
    for (const IpEntry* entry : ips_by_count(agg)) {
        const std::string& ip = entry->first;
        const IpStats& s = entry->second;
        const auto group = sender_of.find(ip);
        const auto geo_it = geo.find(ip);
        const GeoInfo& g = geo_it == geo.end() ? no_geo : geo_it->second;
        const auto rdns_it = rdns.find(ip);

        std::vector<std::string> dispositions;
        dispositions.reserve(s.dispositions.size());
        for (const auto& [disposition, count] : s.dispositions) dispositions.push_back(disposition);

        auto text = [&out](std::string_view v) {
            append_text_field(out, v);
            out.push_back(',');
        };
        auto number = [&out](std::int64_t v) {
            out += std::to_string(v);
            out.push_back(',');
        };
        text(group == sender_of.end() ? "Unknown" : group->second->name);
        text(group == sender_of.end() ? "unknown" : group->second->category);
        text(ip);
        text(rdns_it == rdns.end() ? "" : rdns_it->second);
        text(g.country);
        text(g.city);
        text(g.isp.empty() ? g.org : g.isp);
        text(join(s.domains, "|"));
        text(join(s.orgs, "|"));
        text(date_range(s.dates));
        number(s.count);
        number(s.pass);
        number(s.fail);
        number(pct_int(s.pass, s.count));
        number(s.spf_aligned);
        number(s.dkim_aligned);
        text(join(dispositions, "|"));
        append_text_field(out, join(s.flags, "|"));
        out += "\r\n";
    }
    return out;
}

}  // namespace vk
