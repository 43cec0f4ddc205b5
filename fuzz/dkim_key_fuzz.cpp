// Fuzzes the DKIM key record reader (DNS input: anyone publishes any record at a selector's name).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "enrich/dkim_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vk::DkimKeyRecord r = vk::parse_dkim_key(std::string_view(reinterpret_cast<const char*>(data), size));
    // An invalid record always says why, and only a rated key has a size.
    if ((r.rating == vk::DkimKeyRating::invalid) == r.problem.empty()) __builtin_trap();
    if (r.bits < 0 || (r.bits > 0 && r.rating == vk::DkimKeyRating::invalid)) __builtin_trap();
    return 0;
}
