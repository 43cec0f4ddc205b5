// Fuzzes the reader of the geolocation service's batch answers (network input).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "enrich/answers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vk::GeoMap map;
    for (const char* ip : {"192.0.2.1", "2001:db8::1", ""}) map[ip] = {};
    try {
        const std::size_t placed = vk::apply_geo_answer(std::string_view(reinterpret_cast<const char*>(data), size), map);
        if (placed > 1000000 || map.size() != 3) __builtin_trap();
    } catch (const std::exception&) {
        // Malformed answers are expected; only crashes and leaks count.
    }
    if (map.size() != 3) __builtin_trap();  // an answer never adds IPs that were not asked about
    return 0;
}
