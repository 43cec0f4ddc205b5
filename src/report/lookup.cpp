#include "report/lookup.h"

#include <algorithm>

namespace vk {

std::vector<const IpEntry*> ips_by_count(const AggregateResult& agg) {
    std::vector<const IpEntry*> out;
    out.reserve(agg.by_ip.size());
    for (const auto& entry : agg.by_ip) out.push_back(&entry);
    std::stable_sort(out.begin(), out.end(),
                     [](const IpEntry* a, const IpEntry* b) { return a->second.count > b->second.count; });
    return out;
}

std::unordered_map<std::string_view, const SenderGroup*> sender_of_ip(std::span<const SenderGroup> sender_groups) {
    std::unordered_map<std::string_view, const SenderGroup*> out;
    for (const SenderGroup& group : sender_groups)
        for (const IpDetail& detail : group.ip_details) out[detail.ip] = &group;
    return out;
}

}  // namespace vk
