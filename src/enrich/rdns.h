// Reverse DNS of the source IPs on a bounded thread pool.
#pragma once

#include <functional>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/ordered_map.h"

namespace vk {

/// IP text to host name; empty text when none was found.
using RdnsMap = OrderedMap<std::string, std::string>;

/// One reverse lookup: (IP, host name or empty text). Never throws.
using LookupFn = std::function<std::pair<std::string, std::string>(const std::string&)>;

/// Reverse lookup of one IP through the system resolver; on rdns_lookup's workers bounded at about 3 seconds.
std::pair<std::string, std::string> lookup(const std::string& ip);

/// Host names of every IP, keys in input order, with at most 50 lookups at once.
RdnsMap rdns_lookup(std::span<const std::string> ips, std::ostream& out = std::cout, const LookupFn& fn = lookup);

}  // namespace vk
