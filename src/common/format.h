// Number and text formatting shared by the console, the page and the CSV.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vk {

/// Digits grouped by thousands with commas: 1234567 -> "1,234,567".
std::string group_thousands(std::int64_t n);

/// part / whole * 100 in double precision, rounded half to even; 0 when whole is 0.
int pct_int(std::int64_t part, std::int64_t whole);

/// part / whole * 100 rounded to the nearest tenth of the double's exact value (ties to even), e.g. "95.0".
std::string pct_1dp(std::int64_t part, std::int64_t whole);

/// Number of Unicode code points in UTF-8 text.
std::size_t cp_len(std::string_view s);

/// The first `n` code points of UTF-8 text.
std::string_view cp_prefix(std::string_view s, std::size_t n);

/// Text filled with spaces on the right to `width` code points; longer text is returned whole.
std::string pad_right(std::string_view s, std::size_t width);

/// Text filled with spaces on the left to `width` code points; longer text is returned whole.
std::string pad_left(std::string_view s, std::size_t width);

/// Text with every control character (Cc, TAB excepted) and every bidirectional override or isolate replaced by '?',
/// so outside names cannot forge console lines or make them read backwards.
std::string console_safe(std::string_view s);

/// a + b, held at the int64 limits instead of overflowing.
std::int64_t sat_add(std::int64_t a, std::int64_t b);

}  // namespace vk
