#include "report/results_json.h"

#include "common/json.h"

namespace vk {

namespace {

using nlohmann::ordered_json;

ordered_json reasons(const std::vector<std::pair<std::string, std::int64_t>>& lines) {
    ordered_json out = ordered_json::array();
    for (const auto& [text, count] : lines) out.push_back({{"reason", text}, {"messages", count}});
    return out;
}

// Large maps are written member by member: inserting into an ordered_json object searches it linearly.
template <class Map, class Fn>
void object(std::string& out, std::string_view name, const Map& entries, Fn record) {
    out += ",\n  ";
    append_json_string(out, name);
    out += ": {";
    bool first = true;
    for (const auto& [key, value] : entries) {
        out += first ? "\n    " : ",\n    ";
        first = false;
        append_json_string(out, key);
        out += ": ";
        out += to_json(record(key, value));
    }
    out += first ? "}" : "\n  }";
}

template <class Items, class Fn>
void array(std::string& out, std::string_view name, const Items& items, Fn record) {
    out += ",\n  ";
    append_json_string(out, name);
    out += ": [";
    bool first = true;
    for (const auto& item : items) {
        out += first ? "\n    " : ",\n    ";
        first = false;
        out += to_json(record(item));
    }
    out += first ? "]" : "\n  ]";
}

void member(std::string& out, std::string_view name, const ordered_json& value) {
    out += ",\n  ";
    append_json_string(out, name);
    out += ": " + to_json(value);
}

ordered_json tree_json(const SpfTreeNode& n) {
    ordered_json children = ordered_json::array();
    for (const SpfTreeNode& c : n.children) children.push_back(tree_json(c));
    return ordered_json{{"term", n.term},   {"domain", n.domain},       {"record", n.record},
                        {"lookups", n.cost}, {"void_lookups", n.void_lookups}, {"problem", n.problem},
                        {"children", children}};
}

}  // namespace

std::string results_json(const RunResults& run) {
    static const GeoInfo no_geo;
    std::unordered_map<std::string_view, const SenderGroup*> sender_of;
    for (const SenderGroup& g : run.sender_groups)
        for (const std::string& ip : g.ips) sender_of.emplace(ip, &g);

    std::string out = "{\n  \"schema\": 1";
    member(out, "generated", run.generated);
    member(out, "domain", run.domain);
    member(out, "file_count", run.file_count);
    member(out, "record_count", run.record_count);
    const Totals& t = run.agg.totals;
    member(out, "totals",
           {{"messages", t.messages},   {"pass", t.pass},           {"fail", t.fail},
            {"spf_pass", t.spf_pass},   {"spf_fail", t.spf_fail},   {"spf_aligned", t.spf_aligned},
            {"dkim_pass", t.dkim_pass}, {"dkim_fail", t.dkim_fail}, {"dkim_aligned", t.dkim_aligned}});

    object(out, "by_ip", run.agg.by_ip, [&](const std::string& ip, const IpStats& s) {
        const auto geo_it = run.geo.find(ip);
        const GeoInfo& g = geo_it == run.geo.end() ? no_geo : geo_it->second;
        const auto rdns_it = run.rdns.find(ip);
        const auto group = sender_of.find(ip);
        ordered_json history = ordered_json::array();
        for (const HistoryEntry& h : s.history)
            history.push_back({{"date", h.date}, {"count", h.count}, {"pass", h.pass}, {"fail", h.fail}});
        ordered_json dispositions = ordered_json::object();
        for (const auto& [d, n] : s.dispositions) dispositions[d] = n;
        ordered_json domain_fails = ordered_json::object();
        for (const auto& [d, f] : s.domain_fails) domain_fails[d] = {{"fail", f.fail}, {"let_through", f.let_through}};
        ordered_json row{
            {"sender", group == sender_of.end() ? std::string("Unknown") : group->second->name},
            {"rdns", rdns_it == run.rdns.end() ? std::string() : shown_host(rdns_it->second)},
            {"geo",
             {{"country", g.country}, {"city", g.city}, {"region", g.region}, {"isp", g.isp}, {"org", g.org},
              {"as", g.as}}},
            {"count", s.count},
            {"pass", s.pass},
            {"fail", s.fail},
            {"spf_pass", s.spf_pass},
            {"spf_aligned", s.spf_aligned},
            {"dkim_pass", s.dkim_pass},
            {"dkim_aligned", s.dkim_aligned},
            {"dates", s.dates},
            {"orgs", s.orgs},
            {"domains", s.domains},
            {"envelope_froms", s.envelope_froms},
            {"header_froms", s.header_froms},
            {"dkim_selectors", s.dkim_selectors},
            {"dispositions", dispositions},
            {"flags", s.flags},
            {"fail_reasons", reasons(s.fail_reasons)},
            {"fail_by_domain", domain_fails},
            {"history", history},
        };
        if (run.spf_live) {
            if (const auto live = run.spf_live->find(ip); live != run.spf_live->end()) {
                const SpfOutcome& o = live->second.outcome;
                row["spf_live"] = {{"domain", live->second.domain},
                                   {"result", std::string(spf_result_word(o.result))},
                                   {"path", spf_path_text(o)},
                                   {"lookups", o.lookups},
                                   {"void_lookups", o.void_lookups},
                                   {"problem", o.problem}};
            }
        }
        return row;
    });
    object(out, "by_domain", run.agg.by_domain, [](const std::string&, const DomainStats& d) {
        return ordered_json{{"count", d.count},         {"pass", d.pass},         {"fail", d.fail},
                            {"spf_pass", d.spf_pass},   {"spf_fail", d.spf_fail}, {"dkim_pass", d.dkim_pass},
                            {"dkim_fail", d.dkim_fail}, {"policy", d.policy}};
    });
    object(out, "by_org", run.agg.by_org, [](const std::string&, const OrgStats& o) {
        return ordered_json{{"count", o.count}, {"pass", o.pass}, {"fail", o.fail}};
    });
    object(out, "timeline", run.agg.timeline, [](const std::string&, const DayCounts& c) {
        return ordered_json{{"total", c.total}, {"pass", c.pass}, {"fail", c.fail}};
    });
    array(out, "sender_groups", run.sender_groups, [](const SenderGroup& g) {
        return ordered_json{{"name", g.name},         {"category", g.category}, {"emoji", g.emoji},
                            {"count", g.count},       {"pass", g.pass},         {"fail", g.fail},
                            {"pass_pct", g.pass_pct}, {"ip_count", g.ip_count}, {"ips", g.ips},
                            {"flags", g.flags},       {"fail_reasons", reasons(g.fail_reasons)}};
    });
    array(out, "recommendations", run.recs, [](const Recommendation& r) {
        return ordered_json{{"priority", r.priority}, {"title", r.title}, {"detail", r.detail}, {"action", r.action}};
    });
    array(out, "policy_impact", run.impact, [](const DomainImpact& d) {
        ordered_json services = ordered_json::array();
        for (const ServiceImpact& s : d.services)
            services.push_back({{"name", s.name}, {"messages", s.fail}, {"let_through", s.let_through}});
        return ordered_json{{"domain", d.domain},
                            {"policy", d.policy},
                            {"messages", d.messages},
                            {"stopped", d.stopped},
                            {"from_known_services", d.from_known},
                            {"services", services},
                            {"from_unknown_senders", d.from_unknown},
                            {"let_through", {{"known_services", d.let_through_known},
                                             {"unknown_senders", d.let_through_unknown}}},
                            {"ready", d.ready},
                            {"verdict", verdict_text(d)},
                            {"fix_first", d.fix_first}};
    });
    if (run.spf_tree) member(out, "spf_tree", tree_json(*run.spf_tree));
    out += "\n}\n";
    return out;
}

}  // namespace vk
