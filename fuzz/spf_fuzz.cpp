// Fuzzes the SPF record parser and the macro expander (DNS input: anyone publishes any record).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "enrich/spf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    if (auto rec = vk::parse_spf_record(text, error)) {
        for (const vk::SpfTerm& t : rec->terms) {
            if (t.cidr4 < 0 || t.cidr4 > 32 || t.cidr6 < 0 || t.cidr6 > 128) __builtin_trap();
        }
    } else if (error.empty()) {
        __builtin_trap();  // a refused record always says why
    }
    vk::SpfMacroContext ctx;
    ctx.sender = "strong-bad@email.example.com";
    ctx.local_part = "strong-bad";
    ctx.sender_domain = ctx.domain = "email.example.com";
    ctx.helo = "mx.example.org";
    for (const char* ip : {"192.0.2.3", "2001:db8::cb01"}) {
        ctx.ip = ip;
        for (bool explanation : {false, true}) {
            const auto out = vk::expand_spf_macros(text, ctx, explanation, error);
            if (out && out->size() > 16384) __builtin_trap();  // expansion stays bounded
        }
    }
    return 0;
}
