/*
 * Replaces placeholders in one forward pass, handing out alternating pieces of template text and
 * values. The two name lists decide what a placeholder may be: names given by the caller are
 * checked against them first, names met in the template during the pass. fill does the work and
 * calls itself once for an include, sharing the same values and receiver. fill_template is the
 * joining form of fill_template_to, which holds no copy of the filled page.
 */
#include "report/fill.h"

#include <algorithm>
#include <array>
#include <span>
#include <stdexcept>

#include "report/assets.h"

namespace vk {

namespace {

// The page's names, then the domain index's.
constexpr std::array<std::string_view, 26> VALUE_NAMES = {
    "domain",         "generated",      "file_count",   "record_count",    "summary",     "total_messages",
    "total_pass",     "total_fail",     "total_spf_aln", "total_dkim_aln", "unique_ips",  "sender_count",
    "suspicious_ips", "sender_intro",   "sender_cards", "ip_data_json",    "journey_html", "dns_html",
    "rec_cards",      "chart_data_json", "csv_data",     "impact_html",     "chart_script", "changes_html",
    "domain_count",   "domain_rows",
};
// A new placeholder must be added to one of these lists, or both the caller's map and the template
// that names it are refused.
constexpr std::array<std::string_view, 4> INCLUDE_NAMES = {"page_css", "status_js", "page_js", "index_css"};

bool contains(std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_name_char(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

// Length of the placeholder "{{name}}" at the start of s, or 0 when s does not start with one.
std::size_t placeholder_at(std::string_view s) {
    // For "{{domain}}" the scan stops at index 8, finds "}}" and returns 10. "{{}}", "{{Name}}"
    // and an unclosed "{{name" return 0.
    if (!s.starts_with("{{")) return 0;
    std::size_t i = 2;
    while (i < s.size() && is_name_char(s[i])) ++i;
    if (i == 2 || s.substr(i, 2) != "}}") return 0;
    return i + 2;
}

// Refuses names outside the list but not unused ones: a known name that the template never
// mentions passes unnoticed.
void check_names(const PageValues& map, std::span<const std::string_view> allowed, const char* what) {
    for (const auto& [name, value] : map)
        if (!contains(allowed, name)) throw std::logic_error(std::string(what) + " for unknown placeholder " + name);
}

// `copied` marks the end of the template text already dealt with, and `pos` the search position.
// `includes` is null inside an include, which limits nesting to one level.
void fill(const std::function<void(std::string_view)>& emit, std::string_view tmpl, const PageValues& values,
          const PageValues* includes) {
    std::size_t copied = 0;
    for (std::size_t pos = tmpl.find("{{"); pos != std::string_view::npos; pos = tmpl.find("{{", pos)) {
        const std::size_t len = placeholder_at(tmpl.substr(pos));
        if (len == 0) {
            ++pos;  // "{{{name}}}" still finds the placeholder one brace later
            continue;
        }
        // The length counts both pairs of braces: 10 for "{{domain}}", less 4, leaves the 6
        // letters.
        const std::string_view name = tmpl.substr(pos + 2, len - 4);
        // Text goes out before the name is looked up, so when a lookup below throws, the receiver
        // already holds part of the page.
        emit(tmpl.substr(copied, pos - copied));
        pos += len;
        copied = pos;

        if (contains(VALUE_NAMES, name)) {
            const auto it = values.find(name);
            if (it == values.end()) throw std::logic_error("no value for placeholder {{" + std::string(name) + "}}");
            emit(it->second);
        } else if (contains(INCLUDE_NAMES, name)) {
            const auto it = includes ? includes->find(name) : PageValues::const_iterator{};
            // The null test comes first, so the placeholder iterator made above is not compared
            // when there are no includes.
            if (!includes || it == includes->end())
                throw std::logic_error("include {{" + std::string(name) + "}} not available here");
            fill(emit, it->second, values, nullptr);
        } else {
            throw std::logic_error("unknown placeholder {{" + std::string(name) + "}} in the page template");
        }
    }
    // Emits what follows the last placeholder, or the whole template when it has none.
    emit(tmpl.substr(copied));
}

}  // namespace

void fill_template_to(std::string_view tmpl, const PageValues& values, const PageValues& includes,
                      const std::function<void(std::string_view)>& emit) {
    check_names(values, VALUE_NAMES, "value");
    check_names(includes, INCLUDE_NAMES, "include");
    fill(emit, tmpl, values, &includes);
}

std::string fill_template(std::string_view tmpl, const PageValues& values, const PageValues& includes) {
    std::string out;
    std::size_t size = tmpl.size();
    for (const auto& [name, value] : values) size += value.size();
    for (const auto& [name, text] : includes) size += text.size();
    // Counts each value once, so a placeholder used twice can outgrow this; the string then simply
    // reallocates.
    out.reserve(size);
    fill_template_to(tmpl, values, includes, [&out](std::string_view piece) { out += piece; });
    return out;
}

PageValues page_includes(bool self_contained) {
    std::string css(assets::page_css());
    // A page that must tell no third party it was opened loads no web fonts either: the generic families stand in.
    if (self_contained && css.starts_with("@import ")) css.erase(0, css.find('\n') + 1);
    // The index's style sheet is not among these: domain_index_html passes its own.
    return {
        {"page_css", std::move(css)},
        {"status_js", std::string(assets::status_js())},
        {"page_js", std::string(assets::page_js())},
    };
}

}  // namespace vk
