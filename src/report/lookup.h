// Views over a run's results shared by the page fragments and the CSV export.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/aggregate.h"
#include "analysis/senders.h"

namespace vk {

/// One entry of `by_ip`: the IP text and its statistics.
using IpEntry = std::pair<std::string, IpStats>;

/// The `by_ip` entries, most messages first; equal counts keep their `by_ip` order.
std::vector<const IpEntry*> ips_by_count(const AggregateResult& agg);

/// IP text to the sender group that holds it, from every group's `ip_details`; the groups must outlive the map.
std::unordered_map<std::string_view, const SenderGroup*> sender_of_ip(std::span<const SenderGroup> sender_groups);

}  // namespace vk
