#include "report/fragments.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <set>
#include <unordered_map>

#include "common/escape.h"
#include "common/format.h"
#include "common/json.h"
#include "common/text.h"
#include "report/lookup.h"

namespace vk {

namespace {

constexpr std::array<std::string_view, 15> BADGE_CLASSES = {
    "pass", "fail",     "none",     "partial", "warn",       "info",    "quarantine", "reject",
    "cloud", "esp",     "crm",      "security", "hosting",   "government", "unknown",
};

constexpr std::string_view DASH = "\u2014";

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Texts joined by `sep`; the items are strings or views.
template <class Texts>
std::string join(const Texts& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += sep;
        out += items[i];
    }
    return out;
}

std::string join_or_dash(std::span<const std::string_view> items) {
    return items.empty() ? std::string(DASH) : join(items, ", ");
}

// The non-empty parts joined by ", ", or a dash when all are empty.
std::string join_present(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view p : parts) {
        if (p.empty()) continue;
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out.empty() ? std::string(DASH) : out;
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
    out += "</span>\n    </div>\n";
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
    out += "  <div class=\"sender-ips\">\n";
    for (const IpDetail& d : g.ip_details) sender_ip_row(out, d);
    out += "  </div>\n</div>";
}

// The SPF or DKIM cell: aligned, passed without alignment, or failed.
std::string auth_badge(std::int64_t aligned, std::int64_t raw_pass) {
    if (aligned > 0) return badge("pass", "pass");
    if (raw_pass > 0) return badge("partial", "none");
    return badge("fail", "fail");
}

void dd_row(std::string& out, std::string_view label, std::string_view value) {
    out += "          <div class=\"dd-row\"><span>";
    esc(out, label);
    out += "</span><code>";
    esc(out, value);
    out += "</code></div>\n";
}

struct IpRowContext {
    const GeoMap& geo;
    const RdnsMap& rdns;
    const std::unordered_map<std::string_view, const SenderGroup*>& sender_of;
};

void ip_rows(std::string& out, const IpEntry& entry, const IpRowContext& ctx) {
    static const GeoInfo no_geo;
    const std::string& ip = entry.first;
    const IpStats& s = entry.second;
    const auto geo_it = ctx.geo.find(ip);
    const GeoInfo& g = geo_it == ctx.geo.end() ? no_geo : geo_it->second;
    const auto rdns_it = ctx.rdns.find(ip);
    const std::string_view host = rdns_it == ctx.rdns.end() ? std::string_view() : rdns_it->second;
    const auto group = ctx.sender_of.find(ip);
    // Both arms as views: a "?:" between a literal and a std::string would make a temporary string.
    const bool grouped = group != ctx.sender_of.end();
    const std::string_view sender = grouped ? std::string_view(group->second->name) : std::string_view("Unknown");
    const std::string_view emoji = grouped ? std::string_view(group->second->emoji) : std::string_view("\u2753");

    const int pct = pct_int(s.pass, s.count);
    const std::string pct_text = std::to_string(pct);
    const std::string location = join_present({g.city, g.country});
    const std::string isp = !g.isp.empty() ? g.isp : !g.org.empty() ? g.org : std::string(DASH);
    std::string dates(DASH);
    if (s.dates.size() == 1) dates = s.dates.front();
    if (s.dates.size() > 1) dates = std::string(s.dates.front()) + " \u2192 " + std::string(s.dates.back());
    const std::string_view first_date = s.dates.empty() ? "" : s.dates.front();
    const std::string_view last_date = s.dates.empty() ? "" : s.dates.back();

    nlohmann::ordered_json history = nlohmann::ordered_json::array();
    for (const HistoryEntry& h : s.history)
        history.push_back({{"date", h.date}, {"count", h.count}, {"pass", h.pass}, {"fail", h.fail}});

    std::string search = ip;
    for (std::string_view field : {std::string_view(host), std::string_view(location), std::string_view(isp), sender}) {
        search += ' ';
        search += field;
    }
    search += ' ' + join(s.orgs, " ") + ' ' + join(s.domains, " ") + ' ' + join(s.flags, " ");

    out += s.flags.empty() ? "<tr class=\"ip-row\"" : "<tr class=\"ip-row suspicious\"";
    out += " data-ip=\"";
    esc(out, ip);
    out += "\" data-count=\"" + std::to_string(s.count) + "\" data-pass=\"" + std::to_string(s.pass) +
           "\" data-fail=\"" + std::to_string(s.fail) + "\" data-pct=\"" + pct_text + "\" data-datefrom=\"";
    esc(out, first_date);
    out += "\" data-dateto=\"";
    esc(out, last_date);
    out += "\" data-search=\"";
    // Matched against the browser's toLowerCase() of what the user types.
    esc(out, lower_text(search));
    out += "\" onclick=\"toggleDrilldown(this)\">\n  <td><span class=\"ip-tag\">";
    esc(out, ip);
    out += "</span>";
    if (!host.empty()) {
        out += "<br><span class=\"rdns\">";
        esc(out, host);
        out += "</span>";
    }
    out += "</td>\n  <td data-val=\"";
    esc(out, sender);
    out += "\">";
    esc(out, emoji);
    out += ' ';
    esc(out, sender);
    out += "</td>\n  <td data-val=\"" + std::to_string(s.count) + "\">" + group_thousands(s.count) + "</td>\n";
    out += "  <td data-val=\"" + std::to_string(s.pass) + "\" class=\"c-pass\">" + group_thousands(s.pass) + "</td>\n";
    out += "  <td data-val=\"" + std::to_string(s.fail) + "\" class=\"c-fail\">" + group_thousands(s.fail) + "</td>\n";
    out += "  <td>" + auth_badge(s.spf_aligned, s.spf_pass) + "</td>\n";
    out += "  <td>" + auth_badge(s.dkim_aligned, s.dkim_pass) + "</td>\n  <td>";
    bool first = true;
    for (const auto& [disposition, count] : s.dispositions) {
        if (!first) out += ' ';
        first = false;
        out += badge(disposition);
    }
    out += "</td>\n  <td data-val=\"" + pct_text + "\"><div class=\"pct-label\">" + pct_text +
           "%</div><div class=\"bar-track\">";
    out += pct < 50 ? "<div class=\"bar-fill fail\"" : "<div class=\"bar-fill\"";
    out += " style=\"width:" + pct_text + "%\"></div></div></td>\n  <td class=\"sub-col\">";
    esc(out, location);
    out += "</td>\n  <td class=\"sub-col\">";
    esc(out, isp);
    out += "</td>\n  <td class=\"sub-col\">";
    esc(out, dates);
    out += "</td>\n  <td>" + flag_badges(s.flags) + "</td>\n</tr>\n";

    out += "<tr class=\"drilldown-row\" style=\"display:none\">\n  <td colspan=\"13\">\n";
    out += "    <div class=\"drilldown\">\n      <div class=\"dd-grid\">\n";
    out += "        <div class=\"dd-section\">\n          <div class=\"dd-title\">Identity</div>\n";
    dd_row(out, "Sender", sender);
    dd_row(out, "Header-From", join_or_dash(s.header_froms));
    dd_row(out, "Envelope-From", join_or_dash(s.envelope_froms));
    dd_row(out, "DKIM Selectors", join_or_dash(s.dkim_selectors));
    dd_row(out, "Domains", join_or_dash(s.domains));
    out += "        </div>\n        <div class=\"dd-section\">\n          <div class=\"dd-title\">Network</div>\n";
    dd_row(out, "rDNS", host.empty() ? DASH : host);
    dd_row(out, "ISP", isp);
    dd_row(out, "ASN", g.as.empty() ? DASH : g.as);
    dd_row(out, "Location", join_present({g.city, g.region, g.country}));
    out += "        </div>\n        <div class=\"dd-section\">\n          <div class=\"dd-title\">Auth Detail</div>\n";
    const std::string of_count = " / " + group_thousands(s.count);
    dd_row(out, "SPF aligned", group_thousands(s.spf_aligned) + of_count);
    dd_row(out, "DKIM aligned", group_thousands(s.dkim_aligned) + of_count);
    dd_row(out, "SPF raw pass", group_thousands(s.spf_pass));
    dd_row(out, "DKIM raw pass", group_thousands(s.dkim_pass));
    dd_row(out, "Flags", s.flags.empty() ? std::string("none") : join(s.flags, ", "));
    out += "        </div>\n        <div class=\"dd-section\">\n          <div class=\"dd-title\">Activity Timeline</div>\n";
    out += "          <canvas class=\"mini-chart\" id=\"";
    esc(out, mini_chart_id(ip));
    out += "\" data-history='";
    esc(out, to_json(history));
    out += "' height=\"80\"></canvas>\n        </div>\n      </div>\n    </div>\n  </td>\n</tr>";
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

std::string table_rows(const AggregateResult& agg, const GeoMap& geo, const RdnsMap& rdns,
                       std::span<const SenderGroup> sender_groups) {
    const auto sender_of = sender_of_ip(sender_groups);
    const IpRowContext ctx{geo, rdns, sender_of};
    std::string out;
    bool first = true;
    for (const IpEntry* entry : ips_by_count(agg)) {
        if (!first) out += '\n';
        first = false;
        ip_rows(out, *entry, ctx);
    }
    return out;
}

std::string mini_chart_id(std::string_view ip) {
    std::string id = "mini-";
    for (char c : ip) id.push_back(c == '.' || c == ':' ? '_' : c);
    return id;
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

std::string dns_html(const DnsRecords& dns_records) {
    if (dns_records.empty())
        return "<p style=\"color:var(--sub);font-size:12px\">DNS lookup skipped (requires internet access and a "
               "specific domain filter).</p>";
    auto box = [](std::string_view label, const std::optional<std::string>& value, std::string_view missing) {
        std::string out = "<div class=\"dns-box\">\n  <div class=\"dns-label\">";
        out += label;
        if (value && !value->empty()) {
            out += "</div>\n  <div class=\"dns-value\">";
            esc(out, *value);
        } else {
            out += "</div>\n  <div class=\"dns-missing\">";
            out += missing;
        }
        out += "</div>\n</div>";
        return out;
    };
    return box("SPF Record", dns_records.spf, "No SPF record found") + "\n" +
           box("DMARC Record", dns_records.dmarc, "No DMARC record found");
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
