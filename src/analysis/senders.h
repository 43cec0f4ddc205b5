// Naming the sending service behind each IP and grouping IPs by service.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/aggregate.h"
#include "enrich/geo.h"
#include "enrich/rdns.h"

namespace vk {

/// One row of the fragment table: the first row whose fragment occurs in the search text names the sender.
struct KnownSender {
    std::string_view fragment;
    std::string_view name;
    std::string_view category;
    std::string_view emoji;
};

/// The 47 rows, in matching order.
extern const std::array<KnownSender, 47> KNOWN_SENDERS;

/// Name, category and emoji of a sender.
struct SenderIdentity {
    std::string name;
    std::string category;
    std::string emoji;
};

/// One IP of a sender group.
struct IpDetail {
    std::string ip;
    std::string rdns;  ///< the host name as shown: " (unconfirmed)" follows a name that is not forward-confirmed
    std::int64_t count = 0;
    std::int64_t pass = 0;
    std::int64_t fail = 0;
    std::vector<std::string> flags;
    std::string geo_country;
    std::string geo_city;
    std::string isp;
    std::string spf_live{};  ///< the live SPF result of an IP that failed SPF in the reports; empty when not checked
    std::string spf_path{};  ///< the path that decided it
};

/// The IPs of one sending service.
struct SenderGroup {
    std::string name;
    std::string category;
    std::string emoji;
    std::int64_t count = 0;
    std::int64_t pass = 0;
    std::int64_t fail = 0;
    std::vector<std::string> ips;
    std::vector<IpDetail> ip_details;  // most messages first
    std::vector<std::string> flags;    // sorted
    int pass_pct = 0;
    std::size_t ip_count = 0;
    /// Its IPs' failure reasons summed, largest first.
    std::vector<std::pair<std::string, std::int64_t>> fail_reasons;
};

/// The sender behind one IP, from its geolocation texts and host name.
SenderIdentity identify_sender(const GeoInfo& geo, std::string_view rdns);

/// Every IP of `by_ip` in exactly one group; groups with most messages first.
std::vector<SenderGroup> build_sender_groups(const AggregateResult& agg, const GeoMap& geo, const RdnsMap& rdns);

}  // namespace vk
