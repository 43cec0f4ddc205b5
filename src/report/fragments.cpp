/*
 * Turns finished analysis results into strings for the report page: HTML cards, badges, tables and
 * DNS boxes, plus two JSON texts with the IP table and chart data. The public functions read their
 * arguments and return a new string, while the private helpers append to the caller's string, so
 * one buffer grows through nested pieces. The IP data is the one part with shared state: its field
 * writers number texts and days in two tables as the rows are written. Those tables hold views, so
 * the results they were fed from must stay alive until the string is complete.
 */
#include "report/fragments.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "analysis/reasons.h"
#include "common/escape.h"
#include "common/format.h"
#include "common/json.h"
#include "common/text.h"
#include "report/lookup.h"

namespace vk {

namespace {

// These are the only class names badge() will write, so a value from a report cannot put other
// text into the class attribute. The array size must match the list: spare entries would be empty
// views.
constexpr std::array<std::string_view, 15> BADGE_CLASSES = {
    "pass", "fail",     "none",     "partial", "warn",       "info",    "quarantine", "reject",
    "cloud", "esp",     "crm",      "security", "hosting",   "government", "unknown",
};

void esc(std::string& out, std::string_view s) { append_html_escaped(out, s); }

// A problem beside a record or key, after `lead`; nothing for no problem.
void problem_span(std::string& out, std::string_view problem, std::string_view lead = {}) {
    if (problem.empty()) return;
    out += " <span class=\"spf-problem\">";
    // The lead is written as it stands and only the problem is escaped, so callers must pass fixed
    // text here.
    out += lead;
    esc(out, problem);
    out += "</span>";
}

void sender_ip_row(std::string& out, const IpDetail& d) {
    out += "    <div class=\"sender-ip-row\">\n      <span class=\"sender-ip\">";
    esc(out, d.ip);
    out += "</span>\n      <span class=\"sender-ip-rdns\">";
    // An address without a reverse name shows its city in the same place. With neither, the span
    // stays empty but is still written.
    esc(out, d.rdns.empty() ? d.geo_city : d.rdns);
    out += "</span>\n      <span style=\"color:var(--sub);font-size:11px\">";
    out += group_thousands(d.count);
    out += " msgs</span>\n      <span style=\"margin-left:8px\">";
    // A zero count leaves its mark out: 5 passes and 0 failures show the tick alone.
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
        // The class is chosen here because results such as softfail are not badge classes and
        // would fall back to "none". Anything but pass and fail is shown as a warning.
        out += badge(d.spf_live, d.spf_live == "pass" ? "pass" : d.spf_live == "fail" ? "fail" : "warn");
        out += " <code>";
        esc(out, d.spf_path);
        out += "</code></div>\n";
    }
    out += "    </div>\n";
}

// Writes one collapsible card: a header with the figures, then a list holding the failure reasons
// and a template with the IP rows. A group with any flag gets the "suspicious" class.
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
    // The figure and the bar change colour at different points, 80 and 50. At 65 percent the
    // figure is red while the bar below still lacks the "fail" class; at 80 the figure turns
    // green.
    out += g.pass_pct >= 80 ? "--green" : "--red";
    out += ")\">" + pct + "%</div>\n        <div class=\"sender-stat-lbl\">Pass Rate</div>\n      </div>\n";
    out += "      <div style=\"width:60px\">\n        <div class=\"bar-track\" style=\"height:6px;margin-top:4px\">";
    out += g.pass_pct < 50 ? "<div class=\"bar-fill fail\"" : "<div class=\"bar-fill\"";
    out += " style=\"width:" + pct + "%\"></div></div>\n      </div>\n    </div>\n  </div>\n";
    // The IP rows wait in a template until the card is opened: as live markup, tens of thousands of them made
    // every change to the IP table lay out slowly. The reasons head the list and are shown at once.
    out += "  <div class=\"sender-ips\">";
    // Both tests are needed: a sender without failures gets no heading, and neither does one whose
    // failures came without reasons.
    if (g.fail > 0 && !g.fail_reasons.empty()) {
        out += "\n    <div class=\"sender-reasons\">\n      <div class=\"sender-reasons-title\">Why it failed</div>\n";
        // shown_reasons returns the lines to print and, where it sets `other`, one summed count
        // for the rest. That sum is printed last under a common label.
        const ShownReasons shown = shown_reasons(g.fail_reasons);
        auto reason = [&out](std::string_view line, std::int64_t count) {
            out += "      <div class=\"sender-reason\"><span class=\"sender-reason-count\">" + group_thousands(count) +
                   " msgs</span> ";
            esc(out, line);
            out += "</div>\n";
        };
        for (const auto& [line, count] : shown.lines) reason(line, count);
        if (shown.other) reason(OTHER_REASONS, shown.other_count);
        out += "    </div>\n  ";
    }
    out += "<template>\n";
    // The cap limits only the rows written into the card. The link below gives the full number of
    // addresses, and it appears only when some were left out.
    const std::size_t shown = std::min(g.ip_details.size(), CARD_IPS);
    for (std::size_t i = 0; i < shown; ++i) sender_ip_row(out, g.ip_details[i]);
    // A card of thousands of IPs froze the page while it laid them out: the IP table shows the rest, a screen
    // at a time.
    if (shown < g.ip_details.size()) {
        // The link carries the sender's name in an attribute for showSenderIps to read, so it has
        // to be the same text as the sender in the IP data.
        out += "    <a class=\"show-all\" href=\"#\" data-sender=\"";
        esc(out, g.name);
        out += "\" onclick=\"showSenderIps(this); return false\">Show all " + group_thousands(g.ip_details.size()) +
               " in the IP table</a>\n";
    }
    out += "  </template></div>\n</div>";
}

// Texts shared by many IPs (senders, organisations, domains, geolocation, reasons) are written once and named by
// their index, so the page grows with the IPs and not with the records.
// Where a text lies: the days of the run's history are views into its text store, where equal texts share one
// place, so a day met at a place before is known by its place, which is cheaper to hash than its bytes.
struct Place {
    // The size belongs to the identity, since two views can start at the same address and differ
    // in length. The bytes are never compared: equal texts at two addresses are two places, and
    // DayIndex maps both to one number through its text map.
    const char* data;
    std::size_t size;
    bool operator==(const Place&) const = default;
};
struct PlaceHash {
    std::size_t operator()(const Place& p) const noexcept {
        // The length is multiplied by a large odd constant before mixing, so that small
        // differences in length reach the high bits as well.
        return std::hash<const void*>()(p.data) ^ (p.size * 0x9E3779B97F4A7C15ULL);
    }
};

// The index of each day in the ascending list of every day the IPs were seen.
class DayIndex {
public:
    // Collects the days, sorts them and numbers them from 0. The index keeps views, so the texts
    // behind the aggregate must outlive it.
    explicit DayIndex(const AggregateResult& agg) {
        // The timeline holds every day of a run; a day it lacks (results put together by hand) is added.
        std::set<std::string_view> days;
        // The set drops duplicates and orders by bytes, which is also the order in time as long as
        // the days are written year first with fixed widths.
        for (const auto& [day, counts] : agg.timeline) days.insert(day);
        // Filters repeats before they reach the set: a thousand history entries that share one
        // stored day cost one set insertion and 999 hash probes, not a thousand string searches.
        std::unordered_set<Place, PlaceHash> seen;
        auto add = [&](std::string_view day) {
            if (seen.insert({day.data(), day.size()}).second) days.insert(day);
        };
        for (const auto& [ip, s] : agg.by_ip) {
            for (std::string_view day : s.dates) add(day);
            for (const HistoryEntry& h : s.history) add(h.date);
        }
        days_.assign(days.begin(), days.end());
        // The map's size before each insertion is the next free number, so the first day gets 0
        // and the numbers match the positions in days_. A day on which nothing was seen takes no
        // number: the 5th and the 9th alone become 0 and 1.
        for (std::string_view day : days_) by_text_.emplace(day, static_cast<int>(by_text_.size()));
    }
    // Looks the day up by address first and by text only on a miss, then remembers the address for
    // next time. A day the constructor did not collect makes by_text_.at throw, so ask only for
    // days of the same aggregate. The lookup changes the cache, so it is not const and must not
    // run on several threads at once.
    int at(std::string_view day) {
        const Place place{day.data(), day.size()};
        if (const auto known = by_place_.find(place); known != by_place_.end()) return known->second;
        const int i = by_text_.at(day);
        by_place_.emplace(place, i);
        return i;
    }
    const std::vector<std::string_view>& days() const { return days_; }

private:
    std::vector<std::string_view> days_;
    std::unordered_map<std::string_view, int> by_text_;
    // Starts empty and is filled by at(). Several places may lead to the same number.
    std::unordered_map<Place, int, PlaceHash> by_place_;
};

// Gives each distinct text a number in the order first met. It stores views and copies nothing, so
// each text passed in must stay alive and unchanged until the list from texts() has been written
// out.
class StringTable {
public:
    // Puts the empty text at index 0, which the shortcut in index() relies on. In this first call
    // texts_ is still empty, so the shortcut is passed over and the text is really stored.
    StringTable() { index(""); }
    int index(std::string_view s) {
        if (s.empty() && !texts_.empty()) return 0;  // most location texts of most IPs
        // The next free number is offered and is ignored when the text is already known. Asking
        // for "a", "b", "a" on a new table gives 1, 2, 1, because 0 is the empty text.
        const auto [it, added] = ids_.try_emplace(s, static_cast<int>(texts_.size()));
        if (added) texts_.push_back(s);
        return it->second;
    }
    const std::vector<std::string_view>& texts() const { return texts_; }

private:
    std::unordered_map<std::string_view, int> ids_;
    std::vector<std::string_view> texts_;
};

// Writes the digits straight into the buffer without a temporary string, as this runs for nearly
// every value of every row. A 64-bit number needs at most 20 characters with its sign, so 24 are
// enough and the error code need not be read.
void append_int(std::string& out, std::int64_t n) {
    char buf[24];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, end);
}

// Works for any container with size() and access by position whose items turn into string views.
// The items must be stored in the container, since the table keeps views of them. An empty list
// gives [].
template <class Texts>
void append_indexes(std::string& out, StringTable& strings, const Texts& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        append_int(out, strings.index(items[i]));
    }
    out += ']';
}

// What the writers of the IP data's fields share besides the row.
struct IpDataContext {
    // Both tables change while the rows are written, so every writer of one run must get the same
    // context, or its numbers would not fit the lists written beside the rows.
    StringTable& strings;
    DayIndex& days;
};

using FieldWriter = void (*)(std::string& out, const IpRow& row, IpDataContext& ctx);

// The IP data's one definition of its fields: each row holds the values in this order, the data names them in its
// "fields" list, and the page finds each by its name. A live-SPF field exists only in a run that checked SPF live.
struct IpField {
    std::string_view name;
    // A writer appends exactly one JSON value and no comma: ip_data_json places the commas between
    // fields. Being a plain function pointer, it cannot capture anything, so whatever it needs
    // must come through the row or the context.
    FieldWriter write;
    // Off by default, so an entry that gives just a name and a writer appears in every run.
    bool live_spf_only = false;
};

void int_field(std::string& out, std::int64_t n) { append_int(out, n); }
void text_field(std::string& out, IpDataContext& ctx, std::string_view s) { append_int(out, ctx.strings.index(s)); }
// Reads the first or last day from the ends of the list, so the result is the earliest or latest
// day only while the list is in ascending order. An empty list gives -1, which no real day has,
// since days count from 0.
void day_field(std::string& out, IpDataContext& ctx, const std::vector<std::string_view>& dates, bool last) {
    append_int(out, dates.empty() ? -1 : ctx.days.at(last ? dates.back() : dates.front()));
}

// The mini chart shows passes and fails per day, so the history is summed per day here: [day, pass, fail, ...].
void history_field(std::string& out, const IpStats& s, IpDataContext& ctx) {
    struct Day {
        int date;
        std::int64_t pass, fail;
    };
    std::vector<Day> days;
    days.reserve(s.history.size());
    // Days are turned into numbers first, so that sorting and merging compare integers and not
    // texts.
    for (const HistoryEntry& h : s.history) days.push_back({ctx.days.at(h.date), h.pass, h.fail});
    // Day numbers ascend with the days, so this puts the history in time order and brings entries
    // of the same day next to each other, which the merging below needs.
    std::stable_sort(days.begin(), days.end(), [](const Day& a, const Day& b) { return a.date < b.date; });
    out += '[';
    // The inner loop moves the same index past each entry it merges, so the outer loop has no step
    // of its own. Entries (3, 5, 1), (1, 2, 0), (3, 4, 2) sort to day 1 first and come out as
    // [1,2,0,3,9,3].
    for (std::size_t i = 0; i < days.size();) {
        Day sum = days[i];
        for (++i; i < days.size() && days[i].date == sum.date; ++i) {
            // Hostile reports can carry counts near the 64-bit limits; the sums saturate as the aggregate's do.
            sum.pass = sat_add(sum.pass, days[i].pass);
            sum.fail = sat_add(sum.fail, days[i].fail);
        }
        // Each triple ends in a digit, so the last character is the bracket only before the first
        // triple.
        if (out.back() != '[') out += ',';
        append_int(out, sum.date);
        out += ',';
        append_int(out, sum.pass);
        out += ',';
        append_int(out, sum.fail);
    }
    out += ']';
}

// [text, messages, ...], largest first; the list is cut here, for display, never before.
void reasons_field(std::string& out, const IpStats& s, IpDataContext& ctx) {
    // Text numbers and counts alternate in one flat list: two reasons with 7 and 2 messages and a
    // remainder of 3 give [a,7,b,2,c,3], where a, b and c are indexes into the strings.
    out += '[';
    // The table keeps views: of the IP's own list, and of a literal for the summed line.
    const ShownReasons shown = shown_reasons(s.fail_reasons);
    for (std::size_t i = 0; i < shown.lines.size(); ++i) {
        if (i > 0) out += ',';
        append_int(out, ctx.strings.index(shown.lines[i].first));
        out += ',';
        append_int(out, shown.lines[i].second);
    }
    if (shown.other) {
        // This comma is written without a test, so the list must hold at least one line whenever a
        // remainder is set.
        out += ',';
        append_int(out, ctx.strings.index(OTHER_REASONS));
        out += ',';
        append_int(out, shown.other_count);
    }
    out += ']';
}

// Texts are indexes into "strings" except the IP and host name, which are unique to their row; days are indexes
// into "dates" (-1 for none); lists of texts are arrays of indexes in first-seen order.
constexpr IpField IP_FIELDS[] = {
    {"ip", [](std::string& out, const IpRow& r, IpDataContext&) { append_json_string(out, r.ip); }},
    {"host", [](std::string& out, const IpRow& r, IpDataContext&) { append_json_string(out, r.host); }},
    {"sender", [](std::string& out, const IpRow& r, IpDataContext& c) { text_field(out, c, r.sender); }},
    {"emoji", [](std::string& out, const IpRow& r, IpDataContext& c) { text_field(out, c, r.emoji); }},
    {"count", [](std::string& out, const IpRow& r, IpDataContext&) { int_field(out, r.stats.count); }},
    {"pass", [](std::string& out, const IpRow& r, IpDataContext&) { int_field(out, r.stats.pass); }},
    {"fail", [](std::string& out, const IpRow& r, IpDataContext&) { int_field(out, r.stats.fail); }},
    {"pass_pct", [](std::string& out, const IpRow& r, IpDataContext&) { int_field(out, r.pass_pct); }},
    {"spf_pass", [](std::string& out, const IpRow& r, IpDataContext&) { int_field(out, r.stats.spf_pass); }},
    {"spf_aligned", [](std::string& out, const IpRow& r, IpDataContext&) { int_field(out, r.stats.spf_aligned); }},
    {"dkim_pass", [](std::string& out, const IpRow& r, IpDataContext&) { int_field(out, r.stats.dkim_pass); }},
    {"dkim_aligned", [](std::string& out, const IpRow& r, IpDataContext&) { int_field(out, r.stats.dkim_aligned); }},
    {"dispositions",
     [](std::string& out, const IpRow& r, IpDataContext& c) {
         // The entries are pairs of name and count, which append_indexes cannot take. Only the
         // names are written; their counts stay out of the data.
         out += '[';
         bool first = true;
         for (const auto& [disposition, count] : r.stats.dispositions) {
             if (!first) out += ',';
             first = false;
             append_int(out, c.strings.index(disposition));
         }
         out += ']';
     }},
    {"geo_city", [](std::string& out, const IpRow& r, IpDataContext& c) { text_field(out, c, r.geo.city); }},
    {"geo_region", [](std::string& out, const IpRow& r, IpDataContext& c) { text_field(out, c, r.geo.region); }},
    {"geo_country", [](std::string& out, const IpRow& r, IpDataContext& c) { text_field(out, c, r.geo.country); }},
    {"geo_isp", [](std::string& out, const IpRow& r, IpDataContext& c) { text_field(out, c, r.geo.isp); }},
    {"geo_org", [](std::string& out, const IpRow& r, IpDataContext& c) { text_field(out, c, r.geo.org); }},
    {"geo_as", [](std::string& out, const IpRow& r, IpDataContext& c) { text_field(out, c, r.geo.as); }},
    {"first_day", [](std::string& out, const IpRow& r, IpDataContext& c) { day_field(out, c, r.stats.dates, false); }},
    {"last_day", [](std::string& out, const IpRow& r, IpDataContext& c) { day_field(out, c, r.stats.dates, true); }},
    {"orgs", [](std::string& out, const IpRow& r, IpDataContext& c) { append_indexes(out, c.strings, r.stats.orgs); }},
    {"domains",
     [](std::string& out, const IpRow& r, IpDataContext& c) { append_indexes(out, c.strings, r.stats.domains); }},
    {"envelope_froms",
     [](std::string& out, const IpRow& r, IpDataContext& c) { append_indexes(out, c.strings, r.stats.envelope_froms); }},
    {"header_froms",
     [](std::string& out, const IpRow& r, IpDataContext& c) { append_indexes(out, c.strings, r.stats.header_froms); }},
    {"dkim_selectors",
     [](std::string& out, const IpRow& r, IpDataContext& c) { append_indexes(out, c.strings, r.stats.dkim_selectors); }},
    {"flags", [](std::string& out, const IpRow& r, IpDataContext& c) { append_indexes(out, c.strings, r.stats.flags); }},
    {"history", [](std::string& out, const IpRow& r, IpDataContext& c) { history_field(out, r.stats, c); }},
    {"fail_reasons", [](std::string& out, const IpRow& r, IpDataContext& c) { reasons_field(out, r.stats, c); }},
    // [result, path], or 0 for an IP not checked.
    {"spf_live",
     [](std::string& out, const IpRow& r, IpDataContext& c) {
         // A plain 0 in place of an array tells the page that there is no result. A checked
         // address whose path is empty still gives an array, [n,0], because the empty text is
         // index 0.
         if (r.spf_live.empty()) {
             out += '0';
             return;
         }
         out += '[';
         append_int(out, c.strings.index(r.spf_live));
         out += ',';
         append_int(out, c.strings.index(r.spf_path));
         out += ']';
     },
     true},
};

}  // namespace

// Shows a value in a coloured label. Without `cls` the value itself, in lower case, picks the
// colour: "Reject" is shown as written with class "reject". A value that names no known class,
// such as "softfail", becomes "none". The class needs no escaping, since by then it is one of the
// fixed names.
std::string badge(std::string_view val, std::string_view cls) {
    std::string colour = cls.empty() ? lower_ascii(val) : std::string(cls);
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
        // A flag without a label of its own is shown by its raw name. The tests compare the flag
        // and not the label, so at most one of them matches.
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

// Writes the IP table's data as one object: field names, shared strings, days, then one array per
// address. The rows go into a buffer of their own first, because the string list that stands
// before them is complete only when the last row has been written.
std::string ip_data_json(const AggregateResult& agg, const GeoMap& geo, const RdnsMap& rdns,
                         std::span<const SenderGroup> sender_groups) {
    // Must be built from the same aggregate as the rows, since looking up a day it has not
    // collected throws.
    DayIndex days(agg);
    StringTable strings;
    IpDataContext ctx{strings, days};
    std::string rows;
    // The string table keeps views of texts these rows hand over, so the rows have to stay alive
    // until the strings are written further down.
    const std::vector<IpRow> all = ip_rows(agg, geo, rdns, sender_groups, IpOrder::most_messages);
    // One checked address is enough to add the live-SPF field to every row; the unchecked ones
    // then hold 0 there, so all rows keep the same length.
    const bool live = std::any_of(all.begin(), all.end(), [](const IpRow& r) { return !r.spf_live.empty(); });
    // The same list drives both the rows and the "fields" names, which keeps each value at the
    // position of its name.
    std::vector<const IpField*> fields;
    for (const IpField& f : IP_FIELDS)
        if (live || !f.live_spf_only) fields.push_back(&f);
    for (const IpRow& row : all) {
        // A written row is never empty text, so an empty buffer marks the first row, which takes
        // no comma.
        rows += rows.empty() ? "[" : ",\n[";
        for (std::size_t f = 0; f < fields.size(); ++f) {
            if (f > 0) rows += ',';
            fields[f]->write(rows, row, ctx);
        }
        rows += ']';
    }

    auto list = [](std::string& out, const auto& texts) {
        bool first = true;
        for (std::string_view text : texts) {
            if (!first) out += ", ";
            first = false;
            append_json_string(out, text);
        }
    };
    std::vector<std::string_view> names;
    for (const IpField* f : fields) names.push_back(f->name);
    std::string out = "{\"fields\": [";
    list(out, names);
    out += "], \"strings\": [";
    list(out, strings.texts());
    out += "], \"dates\": [";
    list(out, days.days());
    out += "], \"rows\": [\n";
    out += rows;
    out += "]}";
    return out;
}

// The policy found in live DNS wins over what the reports say. Without one, the reports count only
// if every domain in them has the same policy: "reject" twice gives "reject", while "none" and
// "reject" give "mixed".
std::string current_policy(const DnsRecords& dns_records, const AggregateResult& agg) {
    if (std::optional<std::string> live = live_policy(dns_records)) return *live;
    std::set<std::string_view> policies;
    for (const auto& [domain, stats] : agg.by_domain) policies.insert(stats.policy);
    // With no domains at all the set is empty, not of size one, so that case also ends as "mixed".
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
    // Everything but quarantine and reject, "mixed" included, counts as the first step. For
    // quarantine the index is 1: Monitoring is marked done, Quarantine active, and Full Reject
    // gets no mark.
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

// Writes one term of the SPF record as a list item and calls itself for the terms below it, with
// spf_tree_html starting at depth 0.
void tree_node_html(std::string& out, const SpfTreeNode& n, int depth) {
    out += "    <li class=\"spf-node\"><code>";
    esc(out, n.term);
    out += "</code> <span class=\"spf-cost\">";
    out += std::to_string(n.cost);
    out += n.cost == 1 ? " lookup" : " lookups";
    // Void lookups are named only when there are some, so a node reads "1 lookup" or "1 lookup, 1
    // void".
    if (n.void_lookups > 0) out += ", " + std::to_string(n.void_lookups) + " void";
    out += "</span>";
    problem_span(out, n.problem);
    // Bounds the recursion and the nesting of the markup: nodes at depth 12 are still written,
    // their children are not. The totals do not suffer, as they come from the cost stored in the
    // root and are not added up here.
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
    // The limits themselves are still allowed: 10 lookups and 2 void ones pass without a warning,
    // while 11 lookups or 3 void ones bring it up.
    if (tree.cost > 10 || tree.void_lookups > 2)
        out += "  <div class=\"dns-failed\">Over the limit: receivers treat every message as permerror, so SPF "
               "fails for all mail.</div>\n";
    out += "  <ul class=\"spf-tree-list\">\n";
    tree_node_html(out, tree, 0);
    out += "  </ul>\n</div>";
    return out;
}

// Builds one box of up to three parts, each left out when it has nothing to say: why the record is
// ignored, its tags, and the report addresses in other domains. A record with a problem can still
// list its tags.
std::string dmarc_check_html(const DmarcRecordCheck& check, std::span<const ReportAddress> addresses) {
    std::string out = "<div class=\"dns-box dmarc-check\">\n  <div class=\"dns-label\">DMARC Record, as receivers read it</div>\n";
    if (!check.problem.empty()) {
        out += "  <div class=\"dns-failed\">Receivers ignore this record: ";
        esc(out, check.problem);
        out += ".</div>\n";
    }
    if (!check.tags.empty()) {
        out += "  <table class=\"dkim-table dmarc-tags\">\n    <thead><tr><th>Tag</th><th>Value</th><th>Meaning</th>"
               "<th>Note</th></tr></thead>\n    <tbody>\n";
        for (const DmarcTag& t : check.tags) {
            out += t.note.empty() ? "      <tr><td><code>" : "      <tr class=\"dmarc-note\"><td><code>";
            esc(out, t.name);
            out += "</code></td><td><code>";
            esc(out, t.value);
            out += "</code></td><td>";
            esc(out, t.meaning);
            out += "</td><td>";
            // Neither "historic" nor "check" is a badge class, so the colour is passed explicitly:
            // neutral for a historic tag, red for any other note.
            if (!t.note.empty()) out += badge(t.historic ? "historic" : "check", t.historic ? "none" : "fail") + " ";
            esc(out, t.note);
            out += "</td></tr>\n";
        }
        out += "    </tbody>\n  </table>\n";
    }
    // Only addresses in another domain need that domain's consent to receive reports. The table is
    // therefore written only when there is at least one, and addresses of the own domain are
    // skipped in it.
    bool external = false;
    for (const ReportAddress& a : addresses) external = external || a.external;
    if (external) {
        out += "  <table class=\"dkim-table report-addresses\">\n    <thead><tr><th>Reports to</th><th>Tag</th>"
               "<th>Authorised by its domain</th></tr></thead>\n    <tbody>\n";
        for (const ReportAddress& a : addresses) {
            if (!a.external) continue;
            out += "      <tr><td>";
            esc(out, a.address);
            out += "</td><td><code>" + a.tag + "</code></td><td>";
            // Any status other than authorised and missing is shown as a failed lookup with its
            // error text. It gets a neutral colour because a lookup without an answer proves
            // nothing about consent.
            if (a.status == "authorised") {
                out += badge("authorised", "pass");
            } else if (a.status == "missing") {
                out += badge("not authorised", "fail") + " no record at <code>";
                esc(out, a.domain);
                out += "</code>'s <code>_report._dmarc</code>: receivers send these reports nowhere";
            } else {
                out += badge("lookup failed", "none") + " ";
                esc(out, a.error);
            }
            out += "</td></tr>\n";
        }
        out += "    </tbody>\n  </table>\n";
    }
    out += "</div>";
    return out;
}

std::string dkim_keys_html(std::span<const DkimKeyCheck> keys) {
    // No keys means no box at all, not an empty table.
    if (keys.empty()) return "";
    std::string out = "<div class=\"dns-box dkim-keys\">\n  <div class=\"dns-label\">DKIM Keys (live)</div>\n"
                      "  <table class=\"dkim-table\">\n    <thead><tr><th>Selector</th><th>Domain</th><th>Key</th>"
                      "<th>Status</th><th>Signed by</th></tr></thead>\n    <tbody>\n";
    for (const DkimKeyCheck& k : keys) {
        out += "      <tr class=\"dkim-" + k.status + "\"><td><code>";
        esc(out, k.selector);
        out += "</code></td><td>";
        esc(out, k.domain);
        out += "</td><td>";
        // A size of 0 stands for no usable key and shows a dash. Ed25519 keys have one fixed size,
        // so only the name is given; any other type is labelled RSA, for example "RSA 2048 bits".
        if (k.key.bits > 0)
            out += k.key.key_type == "ed25519" ? std::string("Ed25519") : "RSA " + std::to_string(k.key.bits) + " bits";
        else
            out += "\u2014";
        // A failed lookup is neutral because it says nothing about the key itself. Every status
        // not named here counts as a failure.
        out += "</td><td>" + badge(k.status, k.status == "good"     ? "pass"
                                           : k.status == "weak"   ? "warn"
                                           : k.status == "failed" ? "none"
                                                                  : "fail");
        if (k.key.testing) out += " " + badge("testing (t=y)", "none");
        // The two texts are independent: one describes the key's content, the other the lookup.
        // Each writes nothing when empty, so a good key gets neither.
        problem_span(out, k.key.problem);
        problem_span(out, k.error, "DNS lookup failed: ");
        out += "</td><td>";
        for (std::size_t i = 0; i < k.signers.size(); ++i) {
            if (i) out += ", ";
            esc(out, k.signers[i]);
        }
        out += "</td></tr>\n";
    }
    out += "    </tbody>\n  </table>\n</div>";
    return out;
}

std::string dns_html(const DnsRecords& dns_records) {
    if (dns_records.empty())
        return "<p style=\"color:var(--sub);font-size:12px\">DNS lookup skipped (requires internet access and a "
               "specific domain filter).</p>";
    // Picks one of three states in a fixed order: a value that is present and not empty, then a
    // failed lookup, then a missing record. An empty value is treated like none. The label and the
    // `missing` text are written unescaped, so they must be fixed texts.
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
    // The SPF tree brings its own line break after it, while the DMARC check and the DKIM table
    // bring theirs before, so a part left out leaves no blank line. The DMARC check is left out
    // when no record was found and there is no record text to judge.
    return box("SPF Record", dns_records.spf, dns_records.spf_failure, "No SPF record found") + "\n" +
           (dns_records.spf_tree ? spf_tree_html(*dns_records.spf_tree) + "\n" : std::string()) +
           box("DMARC Record", dns_records.dmarc, dns_records.dmarc_failure, "No DMARC record found") +
           (dns_records.dmarc_check && (dns_records.dmarc_check->found || !dns_records.dmarc_check->record.empty())
                ? "\n" + dmarc_check_html(*dns_records.dmarc_check, dns_records.report_addresses)
                : std::string()) +
           (dns_records.dkim_keys.empty() ? std::string() : "\n" + dkim_keys_html(dns_records.dkim_keys));
}

std::string impact_cards(std::span<const DomainImpact> impact) {
    std::string out;
    for (std::size_t i = 0; i < impact.size(); ++i) {
        const DomainImpact& d = impact[i];
        if (i > 0) out += '\n';
        // Ready and enforced share one look, not known has its own, and every other verdict is
        // shown as not ready. The card's class and the mark before the verdict follow the same
        // split, so a new verdict would need both places changed.
        const bool good = d.verdict == Verdict::ready || d.verdict == Verdict::enforced;
        out += good                                ? "<div class=\"impact-card ready\">\n"
               : d.verdict == Verdict::not_known ? "<div class=\"impact-card not-known\">\n"
                                                 : "<div class=\"impact-card not-ready\">\n";
        out += "  <div class=\"impact-head\">\n    <div class=\"impact-domain\">";
        esc(out, d.domain);
        // The shown text "p=quarantine" is no badge class, so the bare policy in lower case is
        // passed to pick the colour.
        out += "</div>\n    " + badge("p=" + d.policy, lower_ascii(d.policy)) + "\n    <div class=\"impact-verdict\">";
        out += good ? "\u2713 " : d.verdict == Verdict::not_known ? "? " : "\u2717 ";
        esc(out, verdict_text(d));
        out += "</div>\n  </div>\n  <div class=\"impact-figures\">\n";
        // Writes the value without escaping, which suits the callers below, as they pass only
        // formatted numbers and fixed words.
        auto figure = [&out](std::string_view label, const std::string& value) {
            out += "    <div class=\"impact-fig\"><span>";
            out += label;
            out += "</span><code>" + value + "</code></div>\n";
        };
        figure("Stopped at p=reject", group_thousands(d.stopped) + " of " + group_thousands(d.messages) + " msgs");
        figure("From identified services", group_thousands(d.from_known));
        figure("From unknown senders", group_thousands(d.from_unknown));
        // The sum is shown with its two parts beside it: 30 from services and 12 unknown read "42
        // (30 from services, 12 unknown)". The addition saturates, so huge counts stay at the
        // limit and do not wrap round to a negative number.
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

// Writes the recommendations in the order given, without sorting them by priority. An empty list
// gives a line saying that nothing was found, so the section is never blank.
std::string rec_cards(std::span<const Recommendation> recs) {
    if (recs.empty())
        return "<p style=\"color:var(--green);font-size:13px\">\u2705 No significant issues detected.</p>";
    std::string out;
    for (std::size_t i = 0; i < recs.size(); ++i) {
        const Recommendation& r = recs[i];
        if (i > 0) out += '\n';
        // Priorities 1 and 2 have icons of their own and every other value shares the blue one.
        // The card's class below carries the number itself, so a priority of 4 gives class "p4"
        // with the blue icon.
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
        // The action is optional; without it the card ends after the detail and has no empty arrow
        // line.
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
    // The exact text "all domains" marks a report without a domain filter. Any other text is taken
    // as a domain name and is escaped into the sentence.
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

// Writes the data for the charts as one object: the totals first, then the maps by organisation,
// domain and day, each in the order its container gives.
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
    // The inner records have at most eight members, so building them as ordered_json costs little
    // and keeps the members in the order written here.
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

// Formats the time in UTC, so the text does not depend on the time zone of the machine that makes
// the report. Seconds are dropped, not rounded.
std::string generated_text(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
#ifdef _WIN32
    // The two platforms take the same arguments in opposite order. Both fill the caller's own tm,
    // unlike plain gmtime, which returns a shared one.
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[64];
    // The result is the length without the closing zero, 20 characters for a year of four digits.
    // It would be 0 if the text did not fit, which gives an empty string.
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
    return std::string(buf, n);
}

}  // namespace vk
