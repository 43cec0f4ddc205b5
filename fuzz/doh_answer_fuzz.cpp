// Fuzzes the reader of the DNS-over-HTTPS resolver's JSON answers (network input).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "enrich/answers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::string_view marker : {"v=spf1", "v=DMARC1"}) {
        try {
            const auto kept = vk::pick_txt_record(text, marker);
            if (kept && !kept->starts_with(marker)) __builtin_trap();
        } catch (const std::exception&) {
        }
    }
    return 0;
}
