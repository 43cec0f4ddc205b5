// Unicode-aware text helpers for texts read from reports, the network and the file system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vk {

/// Decodes the UTF-8 character at s[i] and moves `i` past it; an ill-formed sequence gives nullopt and moves
/// past its longest well-formed prefix (at least one byte), as the Unicode standard recommends.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i);

/// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t cp);

/// The letter lower-cased when it is an ASCII capital, else the byte as it is.
constexpr char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// Text with its ASCII capitals lower-cased and every other byte as it is (names of DNS, MIME, files).
std::string lower_ascii(std::string_view s);

/// UTF-8 text lower-cased by the Unicode case mapping; bytes that are not valid UTF-8 stay as they are.
std::string lower_text(std::string_view s);

/// Text without the Unicode white space around it.
std::string_view trim_space(std::string_view s);

/// Text without the spaces, tabs, CRs and LFs around it: the folding white space of tag lists published in DNS.
std::string_view trim_folding_space(std::string_view s);

/// Text with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view s);

/// How many code points of an outside text (an SPF record, term or problem) a path or problem line shows.
inline constexpr std::size_t SHOWN_RECORD_CODE_POINTS = 200;

/// The first `most` code points of `s` and "\u2026" after them, or `s` itself when it is no longer; the cut never
/// splits a UTF-8 sequence (an ill-formed sequence counts as one code point).
std::string cut_text(std::string_view s, std::size_t most);

/// Letters, digits, "-._~" and the characters of `keep` unchanged, every other byte as %XX.
std::string percent_encode(std::string_view s, std::string_view keep = {});

/// What percent_decode does with a '%' that two hex digits do not follow; callers differ, so each one says.
enum class BadEscape { refuse, keep };

/// Text with each %XX as its byte; a bad escape gives nullopt, or with BadEscape::keep stays as written.
std::optional<std::string> percent_decode(std::string_view s, BadEscape bad);

}  // namespace vk
