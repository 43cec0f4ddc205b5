// The location of one IP, shared by the online service, the local databases and the lookup cache.
#pragma once

#include <string>

#include "common/ordered_map.h"

namespace vk {

/// Location of one IP; every field empty when the IP was not located.
struct GeoInfo {
    std::string country;
    std::string countryCode;
    std::string region;
    std::string city;
    std::string isp;
    std::string org;
    std::string as;

    bool operator==(const GeoInfo&) const = default;
};

/// IP text to its location, in input order.
using GeoMap = OrderedMap<std::string, GeoInfo>;

}  // namespace vk
