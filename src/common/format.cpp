#include "common/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace vk {

std::string group_thousands(std::int64_t n) {
    std::string digits = std::to_string(n);
    std::size_t start = (n < 0) ? 1 : 0;
    std::string out;
    std::size_t len = digits.size() - start;
    out.reserve(digits.size() + len / 3);
    out.append(digits, 0, start);
    for (std::size_t i = 0; i < len; ++i) {
        if (i > 0 && (len - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[start + i]);
    }
    return out;
}

int pct_int(std::int64_t part, std::int64_t whole) {
    if (whole == 0) return 0;
    double v = static_cast<double>(part) / static_cast<double>(whole) * 100.0;
    // nearbyint follows the default rounding mode, round-half-to-even.
    v = std::nearbyint(v);
    // Hostile counts (a part far above its whole) must not overflow the conversion to int.
    constexpr double lo = std::numeric_limits<int>::min();
    constexpr double hi = std::numeric_limits<int>::max();
    return static_cast<int>(std::clamp(v, lo, hi));
}

std::string pct_1dp(std::int64_t part, std::int64_t whole) {
    double v = whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
    // to_chars rounds the exact binary value, ties to even, and unlike printf ignores the process locale
    // (the desktop toolkit sets it from the environment, which would print "95,0" under a German locale).
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    return std::string(buf, res.ptr);
}

static bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::size_t cp_len(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if (!is_continuation(c)) ++n;
    return n;
}

std::string_view cp_prefix(std::string_view s, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (is_continuation(static_cast<unsigned char>(s[i]))) continue;
        if (seen == n) return s.substr(0, i);
        ++seen;
    }
    return s;
}

std::string pad_right(std::string_view s, std::size_t width) {
    std::string out(s);
    std::size_t len = cp_len(s);
    if (len < width) out.append(width - len, ' ');
    return out;
}

std::string pad_left(std::string_view s, std::size_t width) {
    std::size_t len = cp_len(s);
    std::string out = len < width ? std::string(width - len, ' ') : std::string();
    out.append(s);
    return out;
}

std::string console_safe(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            out.push_back('?');
            continue;
        }
        // C1 controls U+0080..U+009F are encoded as C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < s.size()) {
            unsigned char d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9F) {
                out.push_back('?');
                ++i;
                continue;
            }
        }
        // Bidirectional embeddings, overrides and isolates (U+202A..U+202E: E2 80 AA..AE; U+2066..U+2069:
        // E2 81 A6..A9) would make the rest of a line read backwards.
        if (c == 0xE2 && i + 2 < s.size()) {
            const unsigned char d = static_cast<unsigned char>(s[i + 1]);
            const unsigned char e = static_cast<unsigned char>(s[i + 2]);
            if ((d == 0x80 && e >= 0xAA && e <= 0xAE) || (d == 0x81 && e >= 0xA6 && e <= 0xA9)) {
                out.push_back('?');
                i += 2;
                continue;
            }
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

}  // namespace vk
