/*
 * Builds report-key rows field by field and SQL string literals byte by byte.
 */
#include "store/clickhouse_rows.h"

namespace vk::ch {

// The order must match KEY_COLUMNS: RowBinary rows carry no column names.
void put_key(std::string& out, std::string_view org_key, std::string_view report_id, std::string_view digest) {
    put_str(out, org_key);
    put_str(out, report_id);
    put_str(out, digest);
}

std::string lit(std::string_view s) {
    std::string out = "'";
    static const char* hex = "0123456789abcdef";
    for (char ch : s) {
        // Where char is signed, byte 0xE9 would be negative and index outside `hex`; unsigned, it
        // gives \xe9.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\'' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out + "'";
}

}  // namespace vk::ch
