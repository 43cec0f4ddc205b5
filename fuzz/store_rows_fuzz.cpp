// Fuzz target: what the stores read back that a damaged store or a node could have written: a record's packed
// auth results, and a ClickHouse answer of rows with texts, numbers and arrays.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "store/clickhouse_rows.h"
#include "store/store_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    // Every id names a text, as ids of a store that holds them do.
    static const std::string names[4] = {"", "pass", "example.com", "s1"};
    auto text = [](std::uint64_t id) -> std::string_view { return names[id % 4]; };
    vk::ReportMeta meta;
    const vk::store_keys::RecordPlace p = vk::store_keys::unpack_auth(in, meta, text);
    // A blob cannot give more entries than it has bytes, and the places lie within the lists.
    if (p.spf_n + p.dkim_n + p.over_n > size || p.spf_at + p.spf_n > meta.spf_results.size() ||
        p.dkim_at + p.dkim_n > meta.dkim_results.size() || p.over_at + p.over_n > meta.overrides.size())
        __builtin_trap();
    try {
        vk::ch::RowReader rows{in};
        while (!rows.done()) {
            rows.str();
            rows.num<std::int64_t>();
            for (std::size_t n = rows.count(); n > 0; --n) rows.str();
        }
    } catch (const std::runtime_error&) {
        // An answer cut short or malformed is an error line; anything else is a finding.
    }
    return 0;
}
