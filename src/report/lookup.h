// Views over a run's results shared by the page, the CSV export and the results document.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/aggregate.h"
#include "analysis/senders.h"
#include "enrich/geo.h"
#include "enrich/rdns.h"

namespace vk {

/// One entry of `by_ip`: the IP text and its statistics.
using IpEntry = std::pair<std::string, IpStats>;

/// The `by_ip` entries, most messages first; equal counts keep their `by_ip` order.
std::vector<const IpEntry*> ips_by_count(const AggregateResult& agg);

/// IP text to the sender group that holds it, from every group's `ip_details`; the groups must outlive the map.
std::unordered_map<std::string_view, const SenderGroup*> sender_of_ip(std::span<const SenderGroup> sender_groups);

/// One IP as every output shows it; it refers to the run's results, which must outlive it.
struct IpRow {
    const std::string& ip;
    const IpStats& stats;
    const GeoInfo& geo;         ///< the empty record when the IP was not located
    std::string host;           ///< as shown: " (unconfirmed)" follows a name that is not forward-confirmed
    std::string_view sender;    ///< "Unknown" when no group holds the IP
    std::string_view category;  ///< "unknown" then
    std::string_view emoji;     ///< "❓" then
    int pass_pct = 0;
    std::string_view spf_live{};  ///< the live SPF result of an IP that failed SPF; empty when not checked
    std::string_view spf_path{};  ///< the path that decided it
};

/// The order of the rows: `by_ip`'s own, or most messages first with ties in `by_ip` order.
enum class IpOrder { first_seen, most_messages };

/// Every IP of `by_ip` with its lookups and sender resolved once, for the page, the CSV export and the results.
std::vector<IpRow> ip_rows(const AggregateResult& agg, const GeoMap& geo, const RdnsMap& rdns,
                           std::span<const SenderGroup> sender_groups, IpOrder order);

/// The ISP text shown for a location: its ISP, else its organisation.
inline const std::string& shown_isp(const GeoInfo& g) { return g.isp.empty() ? g.org : g.isp; }

}  // namespace vk
