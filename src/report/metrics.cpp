/*
 * Turns the run's aggregate, its changes and its report facts into one text of gauges. Three
 * lookup tables are built first: sources per domain, new sources per lower-cased domain, and the
 * newest report end per domain and reporter. Each gauge then gets its header lines from family and
 * its value lines from sample, walking by_domain so that a domain with nothing in a table still
 * gets a 0. The newest-report gauge walks its own table instead, so a domain without reports there
 * has no line.
 */
#include "report/metrics.h"

#include <cstdio>
#include <map>
#include <unordered_map>

#include "common/text.h"

namespace vk {

namespace {

// The text format's rules for label values: backslash, double quote and line feed are escaped.
std::string label(std::string_view value) {
    std::string out;
    // Invalid UTF-8 is dealt with before escaping, as the text format is UTF-8. A value of a"b
    // comes out as a\"b.
    for (char c : valid_utf8(value)) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Must come before the samples of the same name, which have to follow as one group. The help text
// is written unescaped, so it may hold no backslash or line feed.
void family(std::string& out, std::string_view name, std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" gauge\n");
}

// The labels arrive finished, with quotes and escapes in place; only the braces are added here.
void sample(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
    out.append(name).append("{").append(labels).append("} ").append(value).append("\n");
}

// A whole of 0 gives "0" instead of a division by zero; 1 of 3 gives "0.333333".
std::string ratio(std::int64_t part, std::int64_t whole) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : 0.0);
    return buf;
}

}  // namespace

std::string metrics_text(const AggregateResult& agg, std::span<const Change> changes,
                         std::span<const ReportFacts> reports) {
    // The keys are views into agg's own strings, so agg must stay unchanged while the table is in
    // use.
    std::unordered_map<std::string_view, std::int64_t> sources;
    for (const auto& [ip, stats] : agg.by_ip)
        for (std::string_view d : stats.domains) ++sources[d];
    std::unordered_map<std::string, std::int64_t> new_sources;  // by lower-cased domain, as the changes name it
    for (const Change& c : changes) {
        if (c.kind != ChangeKind::new_source) continue;
        // Both figures add to the same total: a list of 3 IPs and a count of 4 for one domain make
        // 7. std::get throws if a figure of either name holds another type.
        for (const Figure& f : c.figures) {
            if (f.name == "ips") new_sources[c.domain] += std::ssize(std::get<std::vector<std::string>>(f.value));
            // The line for the new sources past those told, when they share one domain.
            if (f.name == "ips_count" && !c.domain.empty()) new_sources[c.domain] += std::get<std::int64_t>(f.value);
        }
    }
    // Ordered, so that the file reads the same from run to run.
    std::map<std::pair<std::string, std::string>, std::int64_t> newest;
    for (const ReportFacts& r : reports) {
        // Matches the domain exactly as by_domain spells it.
        if (agg.by_domain.find(r.domain) == agg.by_domain.end()) continue;
        // Trimming the organisation merges names that differ only in outer spaces. Ends of 100 and
        // 200 for one pair leave 200, whatever their order.
        auto [it, fresh] = newest.try_emplace({r.domain, std::string(trim_space(r.org))}, r.end);
        if (!fresh) it->second = std::max(it->second, r.end);
    }

    std::string out;
    auto per_domain = [&](std::string_view name, std::string_view help, auto value) {
        family(out, name, help);
        for (const auto& [domain, stats] : agg.by_domain)
            sample(out, name, "domain=\"" + label(domain) + "\"", value(domain, stats));
    };
    per_domain("velmorakist_messages", "Messages reported for the domain in the period.",
               [](const std::string&, const DomainStats& d) { return std::to_string(d.count); });
    per_domain("velmorakist_dmarc_pass_messages", "Messages of the period that passed DMARC.",
               [](const std::string&, const DomainStats& d) { return std::to_string(d.pass); });
    per_domain("velmorakist_dmarc_fail_messages", "Messages of the period that failed DMARC.",
               [](const std::string&, const DomainStats& d) { return std::to_string(d.fail); });
    per_domain("velmorakist_dmarc_pass_ratio", "Share of the period's messages that passed DMARC, 0 to 1.",
               [](const std::string&, const DomainStats& d) { return ratio(d.pass, d.count); });
    per_domain("velmorakist_sources", "Sending IPs seen for the domain in the period.",
               [&](const std::string& domain, const DomainStats&) {
                   const auto it = sources.find(domain);
                   return std::to_string(it == sources.end() ? 0 : it->second);
               });
    per_domain("velmorakist_new_sources", "Sending IPs first seen for the domain in the last 7 days.",
               [&](const std::string& domain, const DomainStats&) {
                   // Lower-cased here because the changes name domains that way, while by_domain
                   // may keep capitals.
                   const auto it = new_sources.find(lower_text(domain));
                   return std::to_string(it == new_sources.end() ? 0 : it->second);
               });
    family(out, "velmorakist_report_newest_timestamp_seconds",
           "End of the newest report's date range per domain and reporter, seconds since the epoch.");
    for (const auto& [key, end] : newest)
        sample(out, "velmorakist_report_newest_timestamp_seconds",
               "domain=\"" + label(key.first) + "\",reporter=\"" + label(key.second) + "\"", std::to_string(end));
    return out;
}

}  // namespace vk
