// Reverse DNS of the source IPs over c-ares, many queries in flight, each name checked forwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ordered_map.h"

namespace vk {

class LookupCache;

/// The host name of one IP; `confirmed` when one of the name's own addresses is that IP (forward-confirmed).
struct RdnsName {
    std::string host;
    bool confirmed = false;

    bool operator==(const RdnsName&) const = default;
};

/// IP text to its host name; an empty host when none was found.
using RdnsMap = OrderedMap<std::string, RdnsName>;

/// The host as shown to people: an unconfirmed name carries " (unconfirmed)"; empty when there is no name.
inline std::string shown_host(const RdnsName& name) {
    if (name.host.empty() || name.confirmed) return name.host;
    return name.host + " (unconfirmed)";
}

/// Where and how reverse lookups are sent.
struct ResolverConfig {
    std::vector<std::string> servers;  ///< "ip", "ip:port" or "[ipv6]:port"; empty means the system's configuration
    std::chrono::milliseconds wait{3000};  ///< each query's time-out
    int tries = 1;
    std::size_t max_in_flight = 1000;
    std::string problem;  ///< why VELMORAKIST_RESOLV_CONF could not be used, when it could not
};

/// The nameservers of a resolv.conf-format text ("nameserver ADDRESS", where ADDRESS may carry ":port").
std::vector<std::string> nameservers_of(std::string_view resolv_conf);

/// The system's configuration, or the nameservers of the file VELMORAKIST_RESOLV_CONF names.
ResolverConfig resolver_config();

/// What a run of rdns_lookup did.
struct RdnsStats {
    std::size_t from_cache = 0;
    std::size_t asked = 0;
    std::size_t peak_in_flight = 0;
};

/// Host names of every IP, keys in input order, with at most `cfg.max_in_flight` lookups at once; each name is
/// looked up forwards (A and AAAA) to see whether it is confirmed. Answers come from and go to `cache` when given.
RdnsMap rdns_lookup(std::span<const std::string> ips, std::ostream& out = std::cout, LookupCache* cache = nullptr,
                    const ResolverConfig& cfg = resolver_config(), RdnsStats* stats = nullptr);

}  // namespace vk
