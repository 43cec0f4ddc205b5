/*
 * Renders one list of changes for four readers: an HTML section, a console line, a JSON array and
 * a webhook body. Each form treats the text for its own reader: the page escapes it for HTML, the
 * console passes it through console_safe, and the webhook's message adds chat_safe on top. The
 * webhook body embeds the result of changes_json, so both JSON outputs share one shape. The
 * helpers for figures serve the page; the JSON keeps figure names and value types as they are.
 */
#include "report/changes_out.h"

#include <cstdio>

#include "common/escape.h"
#include "common/format.h"
#include "common/json.h"
#include "common/text.h"
#include "enrich/webhook.h"

namespace vk {

namespace {

using nlohmann::ordered_json;

// Show has one overload per type of value, and std::visit picks the one held: 12.34 becomes
// "12.3", an empty string "none", and the list {"a", "b"} "a, b". An empty list gives empty text.
std::string figure_text(const Figure& f) {
    struct Show {
        std::string operator()(std::int64_t v) const { return group_thousands(v); }
        std::string operator()(double v) const {
            char buf[32];
            // snprintf writes at most 31 characters and the terminator, so a longer number is cut,
            // not written past the buffer.
            std::snprintf(buf, sizeof buf, "%.1f", v);
            return buf;
        }
        std::string operator()(const std::string& v) const { return v.empty() ? "none" : v; }
        std::string operator()(const std::vector<std::string>& v) const {
            std::string out;
            for (const std::string& s : v) out += (out.empty() ? "" : ", ") + s;
            return out;
        }
    };
    return std::visit(Show{}, f.value);
}

// For display only: "pass_rate" becomes "pass rate", while changes_json keeps the underscores.
std::string figure_name(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c == '_') c = ' ';
    return out;
}

}  // namespace

std::string changes_html(std::span<const Change> changes) {
    std::string out =
        "<section id=\"changes\" style=\"margin-bottom:28px\">\n<div class=\"section-title\">Changes</div>\n";
    if (changes.empty()) {
        out += "<p class=\"changes-none\" style=\"color:var(--green);font-size:13px\">\u2705 Nothing changed: no new "
               "source, no fall in the pass rate, no silent reporter, no change of policy or DNS record.</p>\n";
        // The list's div is not open yet, so only the section is closed here; the return at the
        // end closes both.
        return out + "</section>\n";
    }
    out += "<div class=\"change-list\" style=\"display:grid;gap:10px\">\n";
    for (const Change& c : changes) {
        out += "<div class=\"change-card\" data-kind=\"";
        // The attribute holds the same kind name as "kind" in the JSON; the visible heading uses
        // the label instead.
        out += kind_name(c.kind);
        out += "\" style=\"background:var(--surface);border:1px solid var(--border);border-left:3px solid "
               "var(--yellow);border-radius:10px;padding:12px 16px\">\n"
               "  <div class=\"change-head\" style=\"font-size:11px;font-weight:600;letter-spacing:.08em;"
               "text-transform:uppercase;color:var(--sub)\">\u2691 ";
        out += kind_label(c.kind);
        out += " \u00b7 ";
        append_html_escaped(out, c.domain);
        out += " \u00b7 ";
        append_html_escaped(out, c.day);
        out += "</div>\n  <div class=\"change-text\" style=\"font-size:13px;color:var(--text);margin-top:4px;"
               "overflow-wrap:anywhere\">";
        append_html_escaped(out, c.text);
        out += "</div>\n  <div class=\"change-figures\" style=\"font-size:12px;color:var(--sub);margin-top:4px;"
               "overflow-wrap:anywhere\">";
        bool first = true;
        for (const Figure& f : c.figures) {
            if (!first) out += " \u00b7 ";
            first = false;
            // Name and value are joined before escaping, so strings and list items inside a figure
            // are escaped too.
            append_html_escaped(out, figure_name(f.name) + ": " + figure_text(f));
        }
        out += "</div>\n</div>\n";
    }
    return out + "</div>\n</section>\n";
}

std::string change_line(const Change& change) { return "  \u2691  " + console_safe(change.text); }

ordered_json changes_json(std::span<const Change> changes) {
    ordered_json out = ordered_json::array();
    for (const Change& c : changes) {
        // Starting from an explicit object makes a change without figures give {} and not null;
        // the array above does the same for an empty list.
        ordered_json figures = ordered_json::object();
        for (const Figure& f : c.figures)
            std::visit([&](const auto& v) { figures[f.name] = v; }, f.value);
        // Each inner pair starts with a string, so the braces build an object, and ordered_json
        // writes its keys in this order.
        out.push_back({{"kind", kind_name(c.kind)},
                       {"domain", c.domain},
                       {"day", c.day},
                       {"text", c.text},
                       {"figures", std::move(figures)}});
    }
    return out;
}

std::string webhook_document(std::span<const Change> changes, std::string_view domain) {
    std::string text = "VelmoraKIST: " + std::to_string(changes.size()) +
                       (changes.size() == 1 ? " change" : " changes") + " for " + chat_safe(domain);
    // Chat services cut long messages; the document's `changes` still holds every one.
    constexpr std::size_t shown = 20;
    // With 23 changes the text lists the first 20 and ends with "and 3 more".
    for (std::size_t i = 0; i < changes.size() && i < shown; ++i)
        text += "\n\u2022 " + chat_safe(console_safe(changes[i].text));
    if (changes.size() > shown) text += "\n\u2026 and " + std::to_string(changes.size() - shown) + " more";
    ordered_json doc{{"text", text}, {"changes", changes_json(changes)}};
    return to_json(doc) + "\n";
}

}  // namespace vk
