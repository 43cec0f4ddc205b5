/*
 * Decodes, encodes, lower-cases, trims, cuts and percent-codes text without depending on the
 * process locale. The Unicode-aware helpers walk their input with decode_utf8, which moves the
 * index forward even over broken bytes, so their loops end on any input. Each of them then decides
 * what a broken sequence becomes: kept as it is, replaced, or a stop to trimming. The percent
 * coders and trim_folding_space work on single bytes instead and do not check for UTF-8.
 */
#include "common/text.h"

#include <cwctype>
#include <locale.h>

namespace vk {
namespace {

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// The case tables of C.UTF-8, independent of the process locale (the desktop toolkit may set it to
// anything); null when the C library lacks it.
locale_t utf8_locale() {
    // Made once on first use and kept for the life of the process, so callers must not free it.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

bool is_space(char32_t cp) {
    // Python's notion of white space, which report tools commonly apply.
    if (cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F)) return true;
    switch (cp) {
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The range ends at U+200A, so the zero-width space U+200B is not trimmed.
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

}  // namespace

// Requires i < s.size(), since the first byte is read without a check.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 < 0xC2) {
        ++i;
        return std::nullopt;  // stray continuation byte or overlong two-byte lead
    } else if (b0 < 0xE0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 < 0xF0) {
        len = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // UTF-16 surrogates
    } else if (b0 < 0xF5) {
        len = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
        ++i;
        return std::nullopt;
    }
    // `k` counts the bytes accepted so far, the lead byte included. The loop stops at the end of
    // the text or at the first byte that cannot continue the sequence.
    std::size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (!(k == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF))) break;
        // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
        // 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // The byte that broke the sequence is not consumed, because it may start a character: for E2
    // 82 41 the index moves by two and the next call reads 'A'.
    i += k;
    if (k != len) return std::nullopt;
    return cp;
}

// The value is not checked: a surrogate or a number above U+10FFFF would be written as bytes that
// decode_utf8 refuses.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // The lead byte takes the high bits and the next one the low six: U+00E9 gives C3 A9.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower_ascii(c);
    return out;
}

std::string lower_text(std::string_view s) {
    std::string out;
    // Only a first guess, as lower-casing can change the length: U+0130 takes two bytes and its
    // replacement three.
    out.reserve(s.size());
    const locale_t loc = utf8_locale();
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const std::optional<char32_t> cp = decode_utf8(s, i);
        if (!cp) {
            out.append(s.substr(start, i - start));
            continue;
        }
        if (*cp < 0x80) {
            out.push_back(lower_ascii(static_cast<char>(*cp)));
        } else if (*cp == 0x130) {
            // The full mapping of U+0130 is "i" plus a combining dot (as browsers lower-case it), not a bare "i".
            out += "i\u0307";
        } else if (loc == nullptr) {
            // Without the case tables, characters beyond ASCII stay as written.
            out.append(s.substr(start, i - start));
        } else {
            append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(*cp), loc)));
        }
    }
    return out;
}

std::string_view trim_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        // Decoding moves a copy of the index, so `begin` stays in front of the first character
        // that is not white space.
        std::size_t next = begin;
        const std::optional<char32_t> cp = decode_utf8(s, next);
        if (!cp || !is_space(*cp)) break;
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t next = start;
        const std::optional<char32_t> cp = decode_utf8(s, next);
        // The decoded character must end exactly at `end`. In a space followed by a stray 80 byte,
        // the step back lands on the space, but decoding stops one byte short, so both bytes are
        // kept.
        if (!cp || next != end || !is_space(*cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::string valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        if (decode_utf8(s, i))
            out.append(s.substr(start, i - start));
        else
            out += "\uFFFD";
    }
    return out;
}

std::string cut_text(std::string_view s, std::size_t most) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < s.size(); ++seen) {
        if (seen == most) return std::string(s.substr(0, i)) + "\u2026";
        decode_utf8(s, i);
    }
    return std::string(s);
}

// Works byte by byte, so U+00E9 in UTF-8 becomes %C3%A9. A '%' is itself encoded as %25 unless
// `keep` holds it, and bytes from 0x80 up are encoded even if `keep` lists them.
std::string percent_encode(std::string_view s, std::string_view keep) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        // Unsigned, since a negative char would give a wrong index into HEX.
        const auto c = static_cast<unsigned char>(ch);
        // ASCII tests by hand: <cctype> would follow the process locale.
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved || (c < 0x80 && keep.find(ch) != std::string_view::npos)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0xF]);
        }
    }
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // The negative result marks a character that is no hex digit, as 0 is a valid value.
    return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view s, BadEscape bad) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // An escape cut off by the end of the text, such as "%4", counts as bad, and nothing is
        // read past the end.
        const int hi = i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
        const int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            if (bad == BadEscape::refuse) return std::nullopt;
            out.push_back('%');
            // Just the '%' is consumed, so what follows is read afresh: with BadEscape::keep,
            // "%%41" gives "%A".
            continue;
        }
        // Decoding is a single pass, and its output is not read again: "%2541" gives "%41", not
        // "A". The result may hold zero bytes or invalid UTF-8.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::string_view trim_folding_space(std::string_view s) {
    // Just these four bytes count, unlike in trim_space, so a no-break space at either end stays.
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace vk
