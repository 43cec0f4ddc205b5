// Batch IP geolocation over plain HTTP, within the service's rate limit, with answers reused from the cache.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <span>
#include <string>
#include <string_view>

#include "enrich/geo_info.h"

namespace vk {

class LookupCache;

/// How geolocate waits between batches; tests replace it.
using SleepFn = std::function<void(std::chrono::milliseconds)>;

/// Receives one progress line (without its line end) that belongs in the console and the window.
using LineFn = std::function<void(const std::string& line)>;

/// Locates every IP in batches of at most 100, at least 1.5 s apart and within the limit the service announces
/// (X-Rl / X-Ttl, HTTP 429); failed batches leave empty records. Answers come from and go to `cache` when given.
/// Waits of the rate limit are told through `progress` (or `out` when it is empty) at least every 10 s. A raised
/// `cancel` ends a request in flight within a moment with HttpCancelled.
GeoMap geolocate(std::span<const std::string> ips, std::string_view host, std::ostream& out = std::cout,
                 const SleepFn& sleep = {}, LookupCache* cache = nullptr, const LineFn& progress = {},
                 const std::atomic<bool>* cancel = nullptr);

}  // namespace vk
