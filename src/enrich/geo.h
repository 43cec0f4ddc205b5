// Batch IP geolocation over plain HTTP.
#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <span>
#include <string>
#include <string_view>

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
};

/// IP text to its location, in input order.
using GeoMap = OrderedMap<std::string, GeoInfo>;

/// How geolocate waits between batches; tests replace it.
using SleepFn = std::function<void(std::chrono::milliseconds)>;

/// Locates every IP in batches of at most 100, pausing 1.5 s between batches; failed batches leave empty records.
GeoMap geolocate(std::span<const std::string> ips, std::string_view host, std::ostream& out = std::cout,
                 const SleepFn& sleep = {});

}  // namespace vk
