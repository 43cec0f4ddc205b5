/*
 * Joins each IP of the aggregate with its location, host name, sender and live SPF result. ip_rows
 * lists the entries in the asked order, through ips_by_count when the busiest come first, then
 * looks every IP up in the maps and in the index made by sender_of_ip. Rows and indexes hold
 * references, pointers and views into the arguments, so those must outlive them.
 */
#include "report/lookup.h"

#include <algorithm>

#include "common/format.h"

namespace vk {

std::vector<const IpEntry*> ips_by_count(const AggregateResult& agg) {
    std::vector<const IpEntry*> out;
    out.reserve(agg.by_ip.size());
    for (const auto& entry : agg.by_ip) out.push_back(&entry);
    // Only pointers are moved, not the statistics. Counts of 5, 9 and 5 come out as 9, the first
    // 5, then the second 5.
    std::stable_sort(out.begin(), out.end(),
                     [](const IpEntry* a, const IpEntry* b) { return a->second.count > b->second.count; });
    return out;
}

std::unordered_map<std::string_view, const SenderGroup*> sender_of_ip(std::span<const SenderGroup> sender_groups) {
    std::unordered_map<std::string_view, const SenderGroup*> out;
    // An IP listed by two groups ends up with the later one, because the assignment overwrites.
    for (const SenderGroup& group : sender_groups)
        for (const IpDetail& detail : group.ip_details) out[detail.ip] = &group;
    return out;
}

std::vector<IpRow> ip_rows(const AggregateResult& agg, const GeoMap& geo, const RdnsMap& rdns,
                           std::span<const SenderGroup> sender_groups, IpOrder order) {
    // Static, because rows keep a reference to it after the function has returned.
    static const GeoInfo no_geo;
    const auto sender_of = sender_of_ip(sender_groups);
    std::vector<const IpEntry*> entries;
    if (order == IpOrder::most_messages) {
        entries = ips_by_count(agg);
    } else {
        entries.reserve(agg.by_ip.size());
        for (const auto& entry : agg.by_ip) entries.push_back(&entry);
    }

    // The live SPF results ride on the groups' IP details.
    std::unordered_map<std::string_view, const IpDetail*> detail_of;
    // Only details with a result are kept. For a repeated IP the first one stays, as emplace
    // leaves an existing key alone.
    for (const SenderGroup& g : sender_groups)
        for (const IpDetail& d : g.ip_details)
            if (!d.spf_live.empty()) detail_of.emplace(d.ip, &d);

    std::vector<IpRow> out;
    out.reserve(entries.size());
    for (const IpEntry* entry : entries) {
        const std::string& ip = entry->first;
        const IpStats& s = entry->second;
        const auto geo_it = geo.find(ip);
        const auto rdns_it = rdns.find(ip);
        const auto group = sender_of.find(ip);
        const SenderGroup* g = group == sender_of.end() ? nullptr : group->second;
        out.push_back(IpRow{ip, s, geo_it == geo.end() ? no_geo : geo_it->second,
                            rdns_it == rdns.end() ? std::string() : shown_host(rdns_it->second),
                            g ? std::string_view(g->name) : std::string_view("Unknown"),
                            g ? std::string_view(g->category) : std::string_view("unknown"),
                            g ? std::string_view(g->emoji) : std::string_view("\u2753"), pct_int(s.pass, s.count)});
        if (!detail_of.empty()) {
            if (const auto d = detail_of.find(ip); d != detail_of.end()) {
                out.back().spf_live = d->second->spf_live;
                out.back().spf_path = d->second->spf_path;
            }
        }
    }
    return out;
}

}  // namespace vk
