/*
 * Serialises a JSON tree by recursion into one growing string, so that the result is pure ASCII
 * and can sit inside a script element. Object keys and string values both go through
 * append_json_string, which copies plain runs whole and escapes the rest. Numbers, booleans and
 * null are written directly, and floats are left to the library's dump.
 */
#include "common/json.h"

#include <array>
#include <cstdint>

#include "common/text.h"

namespace vk {

namespace {

// An ill-formed sequence is written as U+FFFD; the characters after it survive.
constexpr char32_t REPLACEMENT = 0xFFFD;

// The ASCII bytes that a JSON string inside a script element holds as they are.
constexpr auto PLAIN = [] {
    // Bytes from 0x7F up stay false, so DEL and all parts of multi-byte characters leave the fast
    // path.
    std::array<bool, 256> plain{};
    for (unsigned c = 0x20; c < 0x7F; ++c) plain[c] = true;
    for (unsigned char c : {'"', '\\', '<', '>', '&'}) plain[c] = false;
    return plain;
}();

void append_u16(std::string& out, unsigned unit) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    out.push_back(hex[(unit >> 12) & 0xF]);
    out.push_back(hex[(unit >> 8) & 0xF]);
    out.push_back(hex[(unit >> 4) & 0xF]);
    out.push_back(hex[unit & 0xF]);
}

void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x10000) {
        append_u16(out, static_cast<unsigned>(cp));
        return;
    }
    const char32_t v = cp - 0x10000;
    append_u16(out, static_cast<unsigned>(0xD800 + (v >> 10)));
    append_u16(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
}

// Appends to the shared string instead of returning pieces, so nesting makes no temporary copies;
// recursion goes as deep as the value is nested.
void write(std::string& out, const nlohmann::ordered_json& v) {
    using Type = nlohmann::ordered_json::value_t;
    switch (v.type()) {
        case Type::null:
        case Type::discarded: out += "null"; return;
        case Type::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case Type::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
        // Unsigned values have their own case because those above the int64 maximum would not
        // survive the signed conversion.
        case Type::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
        case Type::string: append_json_string(out, v.get_ref<const std::string&>()); return;
        case Type::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ", ";
                first = false;
                write(out, item);
            }
            out.push_back(']');
            return;
        }
        case Type::object: {
            out.push_back('{');
            bool first = true;
            // Members come out in insertion order, which ordered_json keeps.
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                append_json_string(out, key);
                out += ": ";
                write(out, item);
            }
            out.push_back('}');
            return;
        }
        case Type::number_float:
        case Type::binary: break;
    }
    // Floats (nlohmann writes NaN and infinities as null) and binary values hold no text, so its own dump is safe.
    out += v.dump();
}

}  // namespace

// Each pass consumes either a run of plain bytes, one non-ASCII sequence or one escaped ASCII
// byte, and must move i forward or the loop would not end.
void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        // Runs of bytes that stand for themselves go in at once: a page's data is mostly such runs.
        std::size_t plain = i;
        while (plain < s.size() && PLAIN[static_cast<unsigned char>(s[plain])]) ++plain;
        if (plain > i) {
            out.append(s.data() + i, plain - i);
            i = plain;
            continue;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // decode_utf8 advances i itself, also when it yields no character, which is why
            // nothing is added here.
            append_code_point(out, decode_utf8(s, i).value_or(REPLACEMENT));
            continue;
        }
        // Stepping on before the switch is fine, as c already holds the byte.
        ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            // Markup characters: the text lives inside a script element.
            case '<':
            case '>':
            case '&': append_u16(out, c); break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    append_u16(out, c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

std::string json_string(std::string_view s) {
    std::string out;
    // Room for the text and its two quotes; escapes make the string grow beyond it.
    out.reserve(s.size() + 2);
    append_json_string(out, s);
    return out;
}

std::string to_json(const nlohmann::ordered_json& value) {
    std::string out;
    write(out, value);
    return out;
}

}  // namespace vk
