#include "report/fragments.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <set>
#include <unordered_map>

#include "common/escape.h"
#include "common/format.h"
#include "common/json.h"
#include "report/lookup.h"

namespace vk {

namespace {

constexpr std::array<std::string_view, 15> BADGE_CLASSES = {
    "pass", "fail",     "none",     "partial", "warn",       "info",    "quarantine", "reject",
    "cloud", "esp",     "crm",      "security", "hosting",   "government", "unknown",
};

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void esc(std::string& out, std::string_view s) { append_html_escaped(out, s); }

void sender_ip_row(std::string& out, const IpDetail& d) {
    out += "    <div class=\"sender-ip-row\">\n      <span class=\"sender-ip\">";
    esc(out, d.ip);
    out += "</span>\n      <span class=\"sender-ip-rdns\">";
    esc(out, d.rdns.empty() ? d.geo_city : d.rdns);
    out += "</span>\n      <span style=\"color:var(--sub);font-size:11px\">";
    out += group_thousands(d.count);
    out += " msgs</span>\n      <span style=\"margin-left:8px\">";
    if (d.pass > 0) out += "<span class=\"c-pass\">\u2713 " + std::to_string(d.pass) + "</span>";
    out += "\n  ";
    if (d.fail > 0) out += "<span class=\"c-fail\">\u2717 " + std::to_string(d.fail) + "</span>";
    out += "</span>\n      <span style=\"color:var(--sub);font-size:11px;margin-left:8px\">";
    esc(out, d.geo_country);
    out += "</span>\n      <span style=\"margin-left:8px\">";
    out += flag_badges(d.flags);
    out += "</span>\n";
    if (!d.spf_live.empty()) {
        out += "      <div class=\"sender-ip-spf\">SPF now: ";
        out += badge(d.spf_live, d.spf_live == "pass" ? "pass" : d.spf_live == "fail" ? "fail" : "warn");
        out += " <code>";
        esc(out, d.spf_path);
        out += "</code></div>\n";
    }
    out += "    </div>\n";
}

void sender_card(std::string& out, const SenderGroup& g) {
    const std::string pct = std::to_string(g.pass_pct);
    out += g.flags.empty() ? "<div class=\"sender-card\">\n" : "<div class=\"sender-card suspicious\">\n";
    out += "  <div class=\"sender-header\" onclick=\"toggleSender(this)\">\n    <span class=\"sender-emoji\">";
    esc(out, g.emoji);
    out += "</span>\n    <div style=\"flex:1\">\n      <div class=\"sender-name\">";
    esc(out, g.name);
    out += "</div>\n      <div class=\"sender-meta\">";
    out += std::to_string(g.ip_count);
    out += g.ip_count == 1 ? " IP" : " IPs";
    out += " &nbsp;\u00b7&nbsp;";
    out += badge(g.category);
    out += ' ';
    out += flag_badges(g.flags);
    out += "</div>\n    </div>\n    <div class=\"sender-stats\">\n      <div class=\"sender-stat\">\n";
    out += "        <div class=\"sender-stat-val sender-msgs\" style=\"color:var(--text)\">";
    out += group_thousands(g.count);
    out += "</div>\n        <div class=\"sender-stat-lbl\">Messages</div>\n      </div>\n";
    out += "      <div class=\"sender-stat\">\n        <div class=\"sender-stat-val pass-rate-val\" style=\"color:var(";
    out += g.pass_pct >= 80 ? "--green" : "--red";
    out += ")\">" + pct + "%</div>\n        <div class=\"sender-stat-lbl\">Pass Rate</div>\n      </div>\n";
    out += "      <div style=\"width:60px\">\n        <div class=\"bar-track\" style=\"height:6px;margin-top:4px\">";
    out += g.pass_pct < 50 ? "<div class=\"bar-fill fail\"" : "<div class=\"bar-fill\"";
    out += " style=\"width:" + pct + "%\"></div></div>\n      </div>\n    </div>\n  </div>\n";
    // The IP rows wait in a template until the card is opened: as live markup, tens of thousands of them made
    // every change to the IP table lay out slowly. The reasons head the list and are shown at once.
    out += "  <div class=\"sender-ips\">";
    if (g.fail > 0 && !g.fail_reasons.empty()) {
        out += "\n    <div class=\"sender-reasons\">\n      <div class=\"sender-reasons-title\">Why it failed</div>\n";
        for (const auto& [line, count] : g.fail_reasons) {
            out += "      <div class=\"sender-reason\"><span class=\"sender-reason-count\">" + group_thousands(count) +
                   " msgs</span> ";
            esc(out, line);
            out += "</div>\n";
        }
        out += "    </div>\n  ";
    }
    out += "<template>\n";
    for (const IpDetail& d : g.ip_details) sender_ip_row(out, d);
    out += "  </template></div>\n</div>";
}

// Texts shared by many IPs (senders, organisations, domains, geolocation, reasons) are written once and named by
// their index, so the page grows with the IPs and not with the records.
class StringTable {
public:
    StringTable() { index(""); }
    int index(std::string_view s) {
        const auto [it, added] = ids_.try_emplace(s, static_cast<int>(texts_.size()));
        if (added) texts_.push_back(s);
        return it->second;
    }
    const std::vector<std::string_view>& texts() const { return texts_; }

private:
    std::unordered_map<std::string_view, int> ids_;
    std::vector<std::string_view> texts_;
};

void append_int(std::string& out, std::int64_t n) {
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, end);
}

template <class Texts>
void append_indexes(std::string& out, StringTable& strings, const Texts& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        append_int(out, strings.index(items[i]));
    }
    out += ']';
}

// One IP's record, fields in the order of page.js's F_ constants.
void ip_data_row(std::string& out, const IpEntry& entry, std::string_view host, const GeoInfo& g,
                 const SenderGroup* group, StringTable& strings,
                 const std::unordered_map<std::string_view, int>& date_index, const IpDetail* detail) {
    const std::string& ip = entry.first;
    const IpStats& s = entry.second;
    out += '[';
    append_json_string(out, ip);
    out += ',';
    append_json_string(out, host);
    for (std::int64_t n :
         {std::int64_t{strings.index(group ? std::string_view(group->name) : std::string_view("Unknown"))},
          std::int64_t{strings.index(group ? std::string_view(group->emoji) : std::string_view("\u2753"))}, s.count,
          s.pass, s.fail, std::int64_t{pct_int(s.pass, s.count)}, s.spf_pass, s.spf_aligned, s.dkim_pass,
          s.dkim_aligned}) {
        out += ',';
        append_int(out, n);
    }
    out += ",[";
    bool first = true;
    for (const auto& [disposition, count] : s.dispositions) {
        if (!first) out += ',';
        first = false;
        append_int(out, strings.index(disposition));
    }
    out += "],[";
    first = true;
    // Pointers, not a braced list of the strings: that would copy them, and the table keeps views.
    for (const std::string* field : {&g.city, &g.region, &g.country, &g.isp, &g.org, &g.as}) {
        if (!first) out += ',';
        first = false;
        append_int(out, strings.index(*field));
    }
    out += "],";
    append_int(out, s.dates.empty() ? -1 : date_index.at(s.dates.front()));
    out += ',';
    append_int(out, s.dates.empty() ? -1 : date_index.at(s.dates.back()));
    for (const std::vector<std::string_view>* list :
         {&s.orgs, &s.domains, &s.envelope_froms, &s.header_froms, &s.dkim_selectors}) {
        out += ',';
        append_indexes(out, strings, *list);
    }
    out += ',';
    append_indexes(out, strings, s.flags);

    // The mini chart shows passes and fails per day, so the history is summed per day here: [day, pass, fail, ...].
    struct Day {
        int date;
        std::int64_t pass, fail;
    };
    std::vector<Day> days;
    days.reserve(s.history.size());
    for (const HistoryEntry& h : s.history) days.push_back({date_index.at(h.date), h.pass, h.fail});
    std::stable_sort(days.begin(), days.end(), [](const Day& a, const Day& b) { return a.date < b.date; });
    out += ",[";
    for (std::size_t i = 0; i < days.size();) {
        Day sum = days[i];
        for (++i; i < days.size() && days[i].date == sum.date; ++i) {
            // Hostile reports can carry counts near the 64-bit limits; the sums saturate as the aggregate's do.
            sum.pass = sat_add(sum.pass, days[i].pass);
            sum.fail = sat_add(sum.fail, days[i].fail);
        }
        if (out.back() != '[') out += ',';
        append_int(out, sum.date);
        out += ',';
        append_int(out, sum.pass);
        out += ',';
        append_int(out, sum.fail);
    }
    out += "],[";
    for (std::size_t i = 0; i < s.fail_reasons.size(); ++i) {
        if (i > 0) out += ',';
        append_int(out, strings.index(s.fail_reasons[i].first));
        out += ',';
        append_int(out, s.fail_reasons[i].second);
    }
    out += ']';
    if (detail && !detail->spf_live.empty()) {
        out += ",[";
        append_int(out, strings.index(detail->spf_live));
        out += ',';
        append_int(out, strings.index(detail->spf_path));
        out += ']';
    }
    out += ']';
}

}  // namespace

std::string badge(std::string_view val, std::string_view cls) {
    std::string colour = cls.empty() ? ascii_lower(val) : std::string(cls);
    if (std::find(BADGE_CLASSES.begin(), BADGE_CLASSES.end(), colour) == BADGE_CLASSES.end()) colour = "none";
    std::string out = "<span class=\"badge " + colour + "\">";
    esc(out, val);
    out += "</span>";
    return out;
}

std::string flag_badges(std::span<const std::string> flags) {
    std::string out;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (i > 0) out += ' ';
        const std::string& f = flags[i];
        std::string_view label = f;
        if (f == "high-fail") label = "\u26a0 High Fail";
        if (f == "single-day-spike") label = "\u26a1 Spike";
        if (f == "multi-domain") label = "\U0001f310 Multi";
        if (f == "total-fail") label = "\U0001f534 Total Fail";
        out += "<span class=\"badge warn\">";
        esc(out, label);
        out += "</span>";
    }
    return out;
}

std::string sender_cards(std::span<const SenderGroup> sender_groups) {
    std::string out;
    for (std::size_t i = 0; i < sender_groups.size(); ++i) {
        if (i > 0) out += '\n';
        sender_card(out, sender_groups[i]);
    }
    return out;
}

std::string ip_data_json(const AggregateResult& agg, const GeoMap& geo, const RdnsMap& rdns,
                         std::span<const SenderGroup> sender_groups) {
    static const GeoInfo no_geo;
    const auto sender_of = sender_of_ip(sender_groups);

    // Every day any IP was seen, ascending, so that a day's index also orders it.
    std::set<std::string_view> day_set;
    for (const auto& [ip, s] : agg.by_ip) {
        day_set.insert(s.dates.begin(), s.dates.end());
        for (const HistoryEntry& h : s.history) day_set.insert(h.date);
    }
    std::unordered_map<std::string_view, int> date_index;
    for (std::string_view day : day_set) date_index.emplace(day, static_cast<int>(date_index.size()));

    // The live SPF results ride on the groups' IP details.
    std::unordered_map<std::string_view, const IpDetail*> detail_of;
    for (const SenderGroup& g : sender_groups)
        for (const IpDetail& d : g.ip_details)
            if (!d.spf_live.empty()) detail_of.emplace(d.ip, &d);

    StringTable strings;
    std::string rows;
    for (const IpEntry* entry : ips_by_count(agg)) {
        const std::string& ip = entry->first;
        const auto geo_it = geo.find(ip);
        const auto rdns_it = rdns.find(ip);
        const auto group = sender_of.find(ip);
        rows += rows.empty() ? "" : ",\n";
        const std::string host = rdns_it == rdns.end() ? std::string() : shown_host(rdns_it->second);
        ip_data_row(rows, *entry, host,
                    geo_it == geo.end() ? no_geo : geo_it->second,
                    group == sender_of.end() ? nullptr : group->second, strings, date_index,
                    detail_of.empty() ? nullptr : [&] {
                        const auto d = detail_of.find(ip);
                        return d == detail_of.end() ? nullptr : d->second;
                    }());
    }

    std::string out = "{\"strings\": [";
    bool first = true;
    for (std::string_view text : strings.texts()) {
        if (!first) out += ", ";
        first = false;
        append_json_string(out, text);
    }
    out += "], \"dates\": [";
    first = true;
    for (std::string_view day : day_set) {
        if (!first) out += ", ";
        first = false;
        append_json_string(out, day);
    }
    out += "], \"rows\": [\n";
    out += rows;
    out += "]}";
    return out;
}

std::string current_policy(const DnsRecords& dns_records, const AggregateResult& agg) {
    if (std::optional<std::string> live = live_policy(dns_records)) return *live;
    std::set<std::string_view> policies;
    for (const auto& [domain, stats] : agg.by_domain) policies.insert(stats.policy);
    if (policies.size() == 1) return std::string(*policies.begin());
    return "mixed";
}

std::string journey_html(const DnsRecords& dns_records, const AggregateResult& agg) {
    static constexpr std::array<std::array<std::string_view, 2>, 3> STEPS = {{
        {"Monitoring", "p=none"},
        {"Quarantine", "p=quarantine"},
        {"Full Reject", "p=reject"},
    }};
    const std::string policy = current_policy(dns_records, agg);
    const std::size_t current = policy == "quarantine" ? 1 : policy == "reject" ? 2 : 0;
    std::string out;
    for (std::size_t i = 0; i < STEPS.size(); ++i) {
        if (i > 0) out += "\n<div class=\"journey-arrow\">\u2192</div>\n";
        out += "<div class=\"journey-step";
        if (i < current) out += " done";
        if (i == current) out += " active";
        out += "\">\n  <div class=\"journey-label\">";
        out += STEPS[i][0];
        out += "</div>\n  <div class=\"journey-value\">";
        out += STEPS[i][1];
        out += "</div>\n</div>";
    }
    return out;
}

namespace {

void tree_node_html(std::string& out, const SpfTreeNode& n, int depth) {
    out += "    <li class=\"spf-node\"><code>";
    esc(out, n.term);
    out += "</code> <span class=\"spf-cost\">";
    out += std::to_string(n.cost);
    out += n.cost == 1 ? " lookup" : " lookups";
    if (n.void_lookups > 0) out += ", " + std::to_string(n.void_lookups) + " void";
    out += "</span>";
    if (!n.problem.empty()) {
        out += " <span class=\"spf-problem\">";
        esc(out, n.problem);
        out += "</span>";
    }
    if (!n.children.empty() && depth < 12) {
        out += "\n    <ul>\n";
        for (const SpfTreeNode& c : n.children) tree_node_html(out, c, depth + 1);
        out += "    </ul>";
    }
    out += "</li>\n";
}

}  // namespace

std::string spf_tree_html(const SpfTreeNode& tree) {
    std::string out = "<div class=\"dns-box spf-tree\">\n  <div class=\"dns-label\">SPF Tree (live)</div>\n";
    out += "  <div class=\"spf-total\">" + std::to_string(tree.cost) + " of 10 DNS lookups, " +
           std::to_string(tree.void_lookups) + " of 2 void lookups</div>\n";
    if (tree.cost > 10 || tree.void_lookups > 2)
        out += "  <div class=\"dns-failed\">Over the limit: receivers treat every message as permerror, so SPF "
               "fails for all mail.</div>\n";
    out += "  <ul class=\"spf-tree-list\">\n";
    tree_node_html(out, tree, 0);
    out += "  </ul>\n</div>";
    return out;
}

std::string dns_html(const DnsRecords& dns_records) {
    if (dns_records.empty())
        return "<p style=\"color:var(--sub);font-size:12px\">DNS lookup skipped (requires internet access and a "
               "specific domain filter).</p>";
    auto box = [](std::string_view label, const std::optional<std::string>& value,
                  const std::optional<std::string>& failure, std::string_view missing) {
        std::string out = "<div class=\"dns-box\">\n  <div class=\"dns-label\">";
        out += label;
        if (value && !value->empty()) {
            out += "</div>\n  <div class=\"dns-value\">";
            esc(out, *value);
        } else if (failure) {
            out += "</div>\n  <div class=\"dns-failed\">DNS lookup failed: ";
            esc(out, *failure);
        } else {
            out += "</div>\n  <div class=\"dns-missing\">";
            out += missing;
        }
        out += "</div>\n</div>";
        return out;
    };
    return box("SPF Record", dns_records.spf, dns_records.spf_failure, "No SPF record found") + "\n" +
           (dns_records.spf_tree ? spf_tree_html(*dns_records.spf_tree) + "\n" : std::string()) +
           box("DMARC Record", dns_records.dmarc, dns_records.dmarc_failure, "No DMARC record found");
}

std::string impact_cards(std::span<const DomainImpact> impact) {
    std::string out;
    for (std::size_t i = 0; i < impact.size(); ++i) {
        const DomainImpact& d = impact[i];
        if (i > 0) out += '\n';
        out += d.ready ? "<div class=\"impact-card ready\">\n" : "<div class=\"impact-card not-ready\">\n";
        out += "  <div class=\"impact-head\">\n    <div class=\"impact-domain\">";
        esc(out, d.domain);
        out += "</div>\n    " + badge("p=" + d.policy, ascii_lower(d.policy)) + "\n    <div class=\"impact-verdict\">";
        out += d.ready ? "\u2713 " : "\u2717 ";
        esc(out, verdict_text(d));
        out += "</div>\n  </div>\n  <div class=\"impact-figures\">\n";
        auto figure = [&out](std::string_view label, const std::string& value) {
            out += "    <div class=\"impact-fig\"><span>";
            out += label;
            out += "</span><code>" + value + "</code></div>\n";
        };
        figure("Stopped at p=reject", group_thousands(d.stopped) + " of " + group_thousands(d.messages) + " msgs");
        figure("From identified services", group_thousands(d.from_known));
        figure("From unknown senders", group_thousands(d.from_unknown));
        figure("Already let through (forwarding, lists)",
               group_thousands(sat_add(d.let_through_known, d.let_through_unknown)) + " (" +
                   group_thousands(d.let_through_known) + " from services, " + group_thousands(d.let_through_unknown) +
                   " unknown)");
        out += "  </div>\n";
        if (!d.services.empty()) {
            out += "  <div class=\"impact-services\">\n";
            for (const ServiceImpact& s : d.services) {
                out += "    <div class=\"impact-service\"><span class=\"impact-service-name\">";
                esc(out, s.name);
                out += "</span><span class=\"impact-service-count\">" + group_thousands(s.fail) + " msgs";
                if (s.let_through > 0) out += ", " + group_thousands(s.let_through) + " let through";
                out += "</span></div>\n";
            }
            out += "  </div>\n";
        }
        out += "</div>";
    }
    return out;
}

std::string rec_cards(std::span<const Recommendation> recs) {
    if (recs.empty())
        return "<p style=\"color:var(--green);font-size:13px\">\u2705 No significant issues detected.</p>";
    std::string out;
    for (std::size_t i = 0; i < recs.size(); ++i) {
        const Recommendation& r = recs[i];
        if (i > 0) out += '\n';
        const std::string_view icon = r.priority == 1   ? "\U0001f534"
                                      : r.priority == 2 ? "\U0001f7e1"
                                                        : "\U0001f535";
        out += "<div class=\"rec-card p" + std::to_string(r.priority) + "\">\n  <div class=\"rec-icon\">";
        out += icon;
        out += "</div>\n  <div class=\"rec-body\">\n    <div class=\"rec-title\">";
        esc(out, r.title);
        out += "</div>\n    <div class=\"rec-detail\">";
        esc(out, r.detail);
        out += "</div>\n";
        if (!r.action.empty()) {
            out += "    <div class=\"rec-action\">\u2192 ";
            esc(out, r.action);
            out += "</div>\n";
        }
        out += "  </div>\n</div>";
    }
    return out;
}

std::string sender_intro(std::string_view domain) {
    constexpr std::string_view tail =
        " during the period covered by your report files. IPs are grouped by sending service \u2014 click any row to "
        "expand individual IPs.";
    if (domain == "all domains")
        return std::string(
                   "The following sending sources were identified across all domains found in your DMARC reports. Each "
                   "represents a service or IP address that has sent email claiming to originate from one of your "
                   "domains") +
               std::string(tail);
    std::string out =
        "The following sending sources were identified in your DMARC reports for <strong style='color:var(--text)'>";
    esc(out, domain);
    out += "</strong>. Each represents a service or IP address that has sent email claiming to originate from this "
           "domain";
    out += tail;
    return out;
}

std::string chart_data_json(const AggregateResult& agg) {
    using nlohmann::ordered_json;
    const Totals& t = agg.totals;
    // The outer maps are written member by member: inserting into an ordered_json object searches it linearly,
    // which turns thousands of domains into seconds.
    auto map = [](std::string& out, std::string_view name, const auto& entries, auto record) {
        out += ", ";
        append_json_string(out, name);
        out += ": {";
        bool first = true;
        for (const auto& [key, value] : entries) {
            if (!first) out += ", ";
            first = false;
            append_json_string(out, key);
            out += ": ";
            out += to_json(record(value));
        }
        out += '}';
    };
    std::string out = "{\"totals\": ";
    out += to_json({{"messages", t.messages},   {"pass", t.pass},           {"fail", t.fail},
                    {"spf_pass", t.spf_pass},   {"spf_fail", t.spf_fail},   {"spf_aligned", t.spf_aligned},
                    {"dkim_pass", t.dkim_pass}, {"dkim_fail", t.dkim_fail}, {"dkim_aligned", t.dkim_aligned}});
    map(out, "by_org", agg.by_org,
        [](const OrgStats& o) { return ordered_json{{"count", o.count}, {"pass", o.pass}, {"fail", o.fail}}; });
    map(out, "by_domain", agg.by_domain, [](const DomainStats& d) {
        return ordered_json{{"count", d.count},         {"pass", d.pass},         {"fail", d.fail},
                            {"spf_pass", d.spf_pass},   {"spf_fail", d.spf_fail}, {"dkim_pass", d.dkim_pass},
                            {"dkim_fail", d.dkim_fail}, {"policy", d.policy}};
    });
    map(out, "timeline", agg.timeline,
        [](const DayCounts& c) { return ordered_json{{"total", c.total}, {"pass", c.pass}, {"fail", c.fail}}; });
    out += '}';
    return out;
}

std::string generated_text(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
    return std::string(buf, n);
}

}  // namespace vk
