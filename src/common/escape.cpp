/*
 * Replaces the five HTML-special characters byte by byte; UTF-8 sequences pass through intact,
 * since their bytes are all above ASCII. html_escape wraps the appending form with a fresh string.
 */
#include "common/escape.h"

namespace vk {

void append_html_escaped(std::string& out, std::string_view s) {
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out.push_back(c);
        }
    }
}

std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_html_escaped(out, s);
    return out;
}

}  // namespace vk
