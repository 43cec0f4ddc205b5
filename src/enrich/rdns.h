// Reverse DNS of the source IPs over c-ares, many queries in flight, each name checked forwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ordered_map.h"
#include "enrich/resolver.h"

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

/// What a run of rdns_lookup did.
struct RdnsStats {
    std::size_t from_cache = 0;
    std::size_t asked = 0;
    std::size_t peak_in_flight = 0;
};

/// Host names of every IP, keys in input order, with at most `cfg.max_in_flight` lookups at once; each name is
/// looked up forwards (A or AAAA) to see whether it is confirmed. Answers come from and go to `cache` when given.
/// Throws RunCancelled soon after `cancel` is raised.
RdnsMap rdns_lookup(std::span<const std::string> ips, std::ostream& out = std::cout, LookupCache* cache = nullptr,
                    const ResolverConfig& cfg = resolver_config(), RdnsStats* stats = nullptr,
                    const std::atomic<bool>* cancel = nullptr);

}  // namespace vk
