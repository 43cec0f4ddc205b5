/*
 * Writes a run's results as one JSON object, in pieces, to a function the caller supplies. The
 * buffer starts with the opening brace and the first member, so each helper that adds a top-level
 * member can begin with a comma. Large collections are written item by item and the buffer is
 * handed on between items; small values are built as JSON objects and turned into text whole. The
 * order of the calls in write_results_json is the order of the members in the document. Results
 * that a run may lack leave their member out.
 */
#include "report/results_json.h"

#include <charconv>

#include "analysis/reasons.h"
#include "common/json.h"
#include "report/changes_out.h"
#include "report/lookup.h"

namespace vk {

namespace {

using nlohmann::ordered_json;

// The document in pieces: members are appended to a buffer that goes to `write` whenever it holds a megabyte,
// so a year of IPs never sits in memory whole. Values are written in to_json's layout (", " and ": ").
struct Out {
    // A reference, so the caller's function must outlive this object.
    const std::function<void(std::string_view)>& write;
    std::string buf;

    // Called between items only, so the buffer can pass a megabyte by one item's length. The
    // pieces are not valid JSON by themselves: the receiver must join them in order.
    void flush_if_full() {
        if (buf.size() < (std::size_t{1} << 20)) return;
        write(buf);
        buf.clear();
    }
    void text(std::string_view s) { append_json_string(buf, s); }
    void number(std::int64_t n) {
        // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run
        // out of room and ec needs no check.
        char digits[24];
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
        buf.append(digits, end);
    }
    // `, "name": ` before a member that is not an object's first.
    void key(std::string_view name, bool first = false) {
        if (!first) buf += ", ";
        text(name);
        buf += ": ";
    }
    // An empty list gives "[]", never null.
    template <class Texts>
    void texts(const Texts& items) {
        buf += '[';
        bool first = true;
        for (const auto& item : items) {
            if (!first) buf += ", ";
            first = false;
            text(item);
        }
        buf += ']';
    }
};

ordered_json reasons(const std::vector<std::pair<std::string, std::int64_t>>& lines) {
    // Made an array at once: a default value would be null and go out that way when there are no
    // reasons.
    ordered_json out = ordered_json::array();
    const ShownReasons shown = shown_reasons(lines);
    for (const auto& [text, count] : shown.lines) out.push_back({{"reason", text}, {"messages", count}});
    // The reasons past those shown become one last line with their summed count, so the messages
    // of a group still add up.
    if (shown.other) out.push_back({{"reason", OTHER_REASONS}, {"messages", shown.other_count}});
    return out;
}

// One IP of by_ip, written straight from its statistics: the largest part of the document by far.
void ip_record(Out& o, const IpRow& row, const SpfLiveMap* spf_live) {
    // Commas and braces are placed by hand from here on. Every object or list opened needs its own
    // "first" state, and its closing bracket before the next key of the record.
    const IpStats& s = row.stats;
    const GeoInfo& g = row.geo;
    o.buf += '{';
    o.key("sender", true);
    o.text(row.sender);
    o.key("rdns");
    o.text(row.host);
    o.key("geo");
    o.buf += '{';
    o.key("country", true);
    o.text(g.country);
    o.key("city");
    o.text(g.city);
    o.key("region");
    o.text(g.region);
    o.key("isp");
    o.text(g.isp);
    o.key("org");
    o.text(g.org);
    o.key("as");
    o.text(g.as);
    o.buf += '}';
    // The first pair spells out its type so that the list's type can be deduced; the others follow
    // it. The names go out in this order.
    for (const auto& [name, n] : {std::pair<std::string_view, std::int64_t>{"count", s.count},
                                  {"pass", s.pass},
                                  {"fail", s.fail},
                                  {"spf_pass", s.spf_pass},
                                  {"spf_aligned", s.spf_aligned},
                                  {"dkim_pass", s.dkim_pass},
                                  {"dkim_aligned", s.dkim_aligned}}) {
        o.key(name);
        o.number(n);
    }
    o.key("dates");
    o.texts(s.dates);
    o.key("orgs");
    o.texts(s.orgs);
    o.key("domains");
    o.texts(s.domains);
    o.key("envelope_froms");
    o.texts(s.envelope_froms);
    o.key("header_froms");
    o.texts(s.header_froms);
    o.key("dkim_selectors");
    o.texts(s.dkim_selectors);
    o.key("dispositions");
    o.buf += '{';
    bool first = true;
    // The flag is cleared after each key, so two dispositions give one comma between them and none
    // give "{}".
    for (const auto& [d, n] : s.dispositions) {
        o.key(d, first);
        first = false;
        o.number(n);
    }
    o.buf += '}';
    o.key("flags");
    o.texts(s.flags);
    o.key("fail_reasons");
    o.buf += '[';
    first = true;
    // Kept whole until here; cut only for display, with the rest summed on one line.
    const ShownReasons shown = shown_reasons(s.fail_reasons);
    // Shares "first" with the calls below, so the line for the other reasons gets the right
    // separator even when it is the only one.
    auto reason = [&](std::string_view text, std::int64_t count) {
        o.buf += first ? "{" : ", {";
        first = false;
        o.key("reason", true);
        o.text(text);
        o.key("messages");
        o.number(count);
        o.buf += '}';
    };
    for (const auto& [text, count] : shown.lines) reason(text, count);
    if (shown.other) reason(OTHER_REASONS, shown.other_count);
    o.buf += ']';
    o.key("fail_by_domain");
    o.buf += '{';
    first = true;
    // Each domain name is a key here, so the map must not hold a name twice.
    for (const auto& [d, f] : s.domain_fails) {
        o.key(d, first);
        first = false;
        o.buf += "{\"fail\": ";
        o.number(f.fail);
        o.buf += ", \"let_through\": ";
        o.number(f.let_through);
        o.buf += '}';
    }
    o.buf += '}';
    o.key("history");
    o.buf += '[';
    first = true;
    for (const HistoryEntry& h : s.history) {
        o.buf += first ? "{\"date\": " : ", {\"date\": ";
        first = false;
        o.text(h.date);
        o.buf += ", \"count\": ";
        o.number(h.count);
        o.buf += ", \"pass\": ";
        o.number(h.pass);
        o.buf += ", \"fail\": ";
        o.number(h.fail);
        o.buf += '}';
    }
    o.buf += ']';
    // Two ways to have no live result: no map at all, or an IP that is not in it. Both leave the
    // key out, so a reader must take its absence as "not checked".
    if (spf_live) {
        if (const auto live = spf_live->find(row.ip); live != spf_live->end()) {
            const SpfOutcome& r = live->second.outcome;
            o.key("spf_live");
            // Small enough to build as an object; to_json keeps the spacing the same as in the
            // hand-written parts.
            o.buf += to_json(ordered_json{{"domain", live->second.domain},
                                          {"result", std::string(spf_result_word(r.result))},
                                          {"path", spf_path_text(r)},
                                          {"lookups", r.lookups},
                                          {"void_lookups", r.void_lookups},
                                          {"problem", r.problem}});
        }
    }
    o.buf += '}';
}

// Large maps are written member by member: inserting into an ordered_json object searches it linearly.
template <class Items, class Key, class Fn>
void keyed(Out& o, std::string_view name, const Items& items, Key key_of, Fn record) {
    // Starts with a comma, so some member must already be in the buffer. Keys are written as they
    // come, without a check for duplicates; the items must bring unique ones.
    o.buf += ",\n  ";
    o.text(name);
    o.buf += ": {";
    bool first = true;
    for (const auto& item : items) {
        o.buf += first ? "\n    " : ",\n    ";
        first = false;
        o.text(key_of(item));
        o.buf += ": ";
        // The record must append exactly one complete JSON value, as the next thing written is a
        // comma or the closing brace.
        record(item);
        o.flush_if_full();
    }
    // "first" is still true only when there were no items: then the object closes on the same line
    // as "{}".
    o.buf += first ? "}" : "\n  }";
}

// For maps whose values are small: record returns a JSON object for each entry, which is turned
// into text and dropped before the next one is built.
template <class Map, class Fn>
void object(Out& o, std::string_view name, const Map& entries, Fn record) {
    // The return type is spelled out because a plain lambda would return a copy of every key.
    keyed(
        o, name, entries, [](const auto& entry) -> const std::string& { return entry.first; },
        [&](const auto& entry) { o.buf += to_json(record(entry.first, entry.second)); });
}

// The counterpart of keyed for lists, with the same leading comma and the same flush between
// items.
template <class Items, class Fn>
void array(Out& o, std::string_view name, const Items& items, Fn record) {
    o.buf += ",\n  ";
    o.text(name);
    o.buf += ": [";
    bool first = true;
    for (const auto& item : items) {
        o.buf += first ? "\n    " : ",\n    ";
        first = false;
        o.buf += to_json(record(item));
        o.flush_if_full();
    }
    o.buf += first ? "]" : "\n  ]";
}

// Does not flush: the text waits for the next collection's items or for the final write.
void member(Out& o, std::string_view name, const ordered_json& value) {
    o.buf += ",\n  ";
    o.text(name);
    o.buf += ": " + to_json(value);
}

// Calls itself once per child, so the depth of the calls is the depth of the tree. A leaf gets an
// empty "children" list, and a node's cost goes out as "lookups".
ordered_json tree_json(const SpfTreeNode& n) {
    ordered_json children = ordered_json::array();
    for (const SpfTreeNode& c : n.children) children.push_back(tree_json(c));
    return ordered_json{{"term", n.term},   {"domain", n.domain},       {"record", n.record},
                        {"lookups", n.cost}, {"void_lookups", n.void_lookups}, {"problem", n.problem},
                        {"children", children}};
}

}  // namespace

void write_results_json(const RunResults& run, const std::function<void(std::string_view)>& write) {
    // Without a trailing comma, since each member after it brings its own.
    Out o{write, "{\n  \"schema\": 1"};
    member(o, "generated", run.generated);
    member(o, "domain", run.domain);
    member(o, "file_count", run.file_count);
    member(o, "record_count", run.record_count);
    const Totals& t = run.agg.totals;
    member(o, "totals",
           {{"messages", t.messages},   {"pass", t.pass},           {"fail", t.fail},
            {"spf_pass", t.spf_pass},   {"spf_fail", t.spf_fail},   {"spf_aligned", t.spf_aligned},
            {"dkim_pass", t.dkim_pass}, {"dkim_fail", t.dkim_fail}, {"dkim_aligned", t.dkim_aligned}});

    // by_ip in the aggregate's own order: each IP as the page and the CSV show it.
    const std::vector<IpRow> rows = ip_rows(run.agg, run.geo, run.rdns, run.sender_groups, IpOrder::first_seen);
    // Uses keyed directly rather than object, so that each IP goes straight into the buffer
    // without a JSON object being built for it.
    keyed(
        o, "by_ip", rows, [](const IpRow& row) -> const std::string& { return row.ip; },
        [&o, &run](const IpRow& row) { ip_record(o, row, run.spf_live); });
    object(o, "by_domain", run.agg.by_domain, [](const std::string&, const DomainStats& d) {
        return ordered_json{{"count", d.count},         {"pass", d.pass},         {"fail", d.fail},
                            {"spf_pass", d.spf_pass},   {"spf_fail", d.spf_fail}, {"dkim_pass", d.dkim_pass},
                            {"dkim_fail", d.dkim_fail}, {"policy", d.policy}};
    });
    object(o, "by_org", run.agg.by_org, [](const std::string&, const OrgStats& s) {
        return ordered_json{{"count", s.count}, {"pass", s.pass}, {"fail", s.fail}};
    });
    object(o, "timeline", run.agg.timeline, [](const std::string&, const DayCounts& c) {
        return ordered_json{{"total", c.total}, {"pass", c.pass}, {"fail", c.fail}};
    });
    array(o, "sender_groups", run.sender_groups, [](const SenderGroup& g) {
        return ordered_json{{"name", g.name},         {"category", g.category}, {"emoji", g.emoji},
                            {"count", g.count},       {"pass", g.pass},         {"fail", g.fail},
                            {"pass_pct", g.pass_pct}, {"ip_count", g.ip_count}, {"ips", g.ips},
                            {"flags", g.flags},       {"fail_reasons", reasons(g.fail_reasons)}};
    });
    array(o, "recommendations", run.recs, [](const Recommendation& r) {
        return ordered_json{{"priority", r.priority}, {"title", r.title}, {"detail", r.detail}, {"action", r.action}};
    });
    // A service's failed messages go out as "messages". The verdict appears twice: "ready" as true
    // or false for programs, "verdict" as the sentence for people.
    array(o, "policy_impact", run.impact, [](const DomainImpact& d) {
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
                            {"ready", d.verdict == Verdict::ready},
                            {"unidentified", d.unidentified},
                            {"verdict", verdict_text(d)},
                            {"fix_first", d.fix_first}};
    });
    // From here on members depend on what the run holds; a reader must expect any of them to be
    // absent.
    if (run.spf_tree) member(o, "spf_tree", tree_json(*run.spf_tree));
    if (run.dns_records && run.dns_records->dmarc_check) {
        const DmarcRecordCheck& c = *run.dns_records->dmarc_check;
        ordered_json tags = ordered_json::array(), addresses = ordered_json::array();
        for (const DmarcTag& t : c.tags)
            tags.push_back({{"tag", t.name}, {"value", t.value}, {"meaning", t.meaning}, {"note", t.note},
                            {"historic", t.historic}});
        for (const ReportAddress& a : run.dns_records->report_addresses) {
            ordered_json one{{"tag", a.tag}, {"address", a.address}, {"domain", a.domain}, {"external", a.external}};
            // Only an external address has an authorisation. Keys added later stand at the end, as
            // ordered_json keeps the order of insertion.
            if (a.external) one["authorisation"] = a.status;
            if (!a.error.empty()) one["error"] = a.error;
            addresses.push_back(std::move(one));
        }
        member(o, "dmarc_record",
               {{"found", c.found}, {"usable", c.usable}, {"problem", c.problem}, {"record", c.record},
                {"tags", tags}, {"report_addresses", addresses}});
    }
    // An empty list leaves the member out, rather than writing "[]".
    if (run.dns_records && !run.dns_records->dkim_keys.empty())
        array(o, "dkim_keys", run.dns_records->dkim_keys, [](const DkimKeyCheck& k) {
            ordered_json key{{"selector", k.selector}, {"domain", k.domain}, {"status", k.status}};
            // The parsed fields appear only with a record, so that a key without one does not show
            // its default values as findings.
            if (!k.record.empty()) {
                key["key_type"] = k.key.key_type;
                key["bits"] = k.key.bits;
                key["testing"] = k.key.testing;
                key["problem"] = k.key.problem;
                key["record"] = k.record;
            }
            if (!k.error.empty()) key["error"] = k.error;
            key["signers"] = k.signers;
            return key;
        });
    // The test is whether the run has changes at all: an empty set still writes "changes": []. The
    // records are already JSON and pass through as they are.
    if (run.changes) array(o, "changes", changes_json(*run.changes), [](const ordered_json& c) { return c; });
    o.buf += "\n}\n";
    // Hands over what is left since the last flush, at least the closing brace, so the caller's
    // function runs at least once.
    write(o.buf);
}

// Joins the pieces into one string, so here the whole document does sit in memory.
std::string results_json(const RunResults& run) {
    std::string out;
    write_results_json(run, [&out](std::string_view piece) { out += piece; });
    return out;
}

}  // namespace vk
