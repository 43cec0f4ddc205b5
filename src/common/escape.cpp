#include "common/escape.h"

#include "common/text.h"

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

std::string chat_safe(std::string_view text) {
    // Slack reads <...> as links and mentions and wants &, < and > as entities; the others show the entities as
    // the characters, and an entity never opens markup. A zero-width space after '@' breaks every mention
    // (@channel, @here, @all, @everyone, @name) in the services that read them from plain text, and one between
    // ']' and '(' breaks Markdown's [text](url) and ![alt](url), since the parts must touch. Backslash escapes
    // would show in Slack, which reads no Markdown links at all.
    constexpr std::string_view ZWSP = "\u200b";
    const std::string valid = valid_utf8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const char c = valid[i];
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
        if (c == '@' || (c == ']' && i + 1 < valid.size() && valid[i + 1] == '(')) out += ZWSP;
    }
    return out;
}

}  // namespace vk
