// Naming the sending service behind each IP and grouping IPs by service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/aggregate.h"
#include "enrich/geo.h"
#include "enrich/rdns.h"

namespace vk {

/// One line of the table of sending services (services.tsv). `key` is a registrable domain ("sendgrid.net"), "*."
/// and a public suffix ("*.gov": every domain registered under it) or an AS number ("AS11377").
struct KnownSender {
    std::string key;
    std::string name;
    std::string category;
    std::string emoji;
};

/// The lines of a service table: tab-separated key, name, category and emoji; blank lines and lines starting with
/// '#' are passed over. Throws std::invalid_argument naming the line for a malformed or repeated key.
std::vector<KnownSender> parse_known_senders(std::string_view tsv);

/// The services of the table built into the program, in file order.
extern const std::vector<KnownSender> KNOWN_SENDERS;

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
    /// Its IPs' failure reasons summed, largest first; the whole list (shown_reasons cuts it for display).
    std::vector<std::pair<std::string, std::int64_t>> fail_reasons;
};

/// The sender behind one IP. A service is named only by the registrable domain of `rdns`, which must be a
/// forward-confirmed host name (anyone can put any name in their own PTR record), or by the exact AS number of
/// the geolocation's `as` text; else the geolocation's isp or org text, or its country, with category "unknown".
SenderIdentity identify_sender(const GeoInfo& geo, std::string_view rdns);

/// Every IP of `by_ip` in exactly one group; groups with most messages first.
std::vector<SenderGroup> build_sender_groups(const AggregateResult& agg, const GeoMap& geo, const RdnsMap& rdns);

}  // namespace vk
