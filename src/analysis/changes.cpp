/*
 * Turns facts about stored DMARC reports into a list of changes worth telling. Records are first
 * folded into per-report facts and per-day source counts by collect_facts, which keeps its place
 * between batches in CollectedFacts. find_changes then runs one finder per kind over that input,
 * with a shared domain filter and one list that the finders append to. After each finder the
 * list's new tail is shortened before the next one adds to it. Periods are counted back from the
 * window's last day, except for silent reporters, which are measured in seconds from the window's
 * end.
 */
#include "analysis/changes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "analysis/verdict.h"
#include "common/format.h"
#include "common/ordered_map.h"
#include "common/text.h"
#include "ingest/domains.h"

namespace vk {

namespace {

constexpr std::int64_t DAY_SECONDS = 86400;

// The product of two 64-bit counts fits here, where it could overflow std::int64_t. __extension__
// keeps pedantic builds from warning about the non-standard type.
__extension__ typedef __int128 Wide;

// Percentage to one decimal, as a number for the figures.
double rate(std::int64_t pass, std::int64_t messages) {
    if (messages <= 0) return 0.0;
    // Scaling by 1000 before rounding and dividing by 10 after leaves one decimal: 2 of 3 gives
    // 666.67, then 667, then 66.7.
    return std::round(static_cast<double>(pass) * 1000.0 / static_cast<double>(messages)) / 10.0;
}

std::string norm(std::string_view s) { return lower_text(trim_space(s)); }

// Reporters disagree in case and in whether they write sp at all; an absent sp means subdomains follow p.
PublishedPolicy normalised(const PublishedPolicy& p) {
    // The values are given by position, in the order PublishedPolicy declares them. pct is only
    // trimmed, the others lose their case too.
    PublishedPolicy out{norm(p.p), norm(p.sp), std::string(trim_space(p.pct)), norm(p.adkim), norm(p.aspf)};
    // Runs after norm, so an sp of blanks counts as absent as well. A report with p=reject and no
    // sp then equals one with p=reject sp=reject, and no change is told between them.
    if (out.sp.empty()) out.sp = out.p;
    return out;
}

std::string policy_words(const PublishedPolicy& p) {
    return "p=" + p.p + " sp=" + p.sp + " pct=" + p.pct + " adkim=" + p.adkim + " aspf=" + p.aspf;
}

std::string plural(std::int64_t n, std::string_view one, std::string_view many) {
    return group_thousands(n) + " " + std::string(n == 1 ? one : many);
}

// Lower-cases domains, remembering the last: entries of one domain come in long runs.
struct Lower {
    std::string in, out;
    // The result refers to this object's own buffer and is overwritten by a later call with
    // another domain, so use it at once, as the callers do for a map key.
    const std::string& operator()(std::string_view s) {
        if (s != in || out.empty()) {
            in = s;
            out = lower_text(s);
        }
        return out;
    }
};

// The domain filter as loading applies it; the last answer is kept, as entries of one domain come in long runs.
struct Filter {
    std::string domain;  // a filter_domain; empty keeps all
    mutable std::string last;
    mutable bool last_kept = false;
    bool keeps(std::string_view d) const {
        if (domain.empty()) return true;
        // The test for an empty last keeps the initial last_kept from being taken as the answer
        // for an empty domain name. Such a name is matched anew each time.
        if (d != last || last.empty()) {
            last = d;
            last_kept = domain_matches(d, domain);
        }
        return last_kept;
    }
};

// One report alone can tell anything: past the first, no report counts for more than the others of its period
// together, so a forged report with a million messages weighs as much as the real ones and no more.
struct Counted {
    // messages and pass are the sums after capping. reports counts those with at least one
    // message, capped or not.
    std::int64_t messages = 0, pass = 0, reports = 0;
};

// Takes pairs of messages and passes and goes over them twice: first for the total, then to cap
// each report against the total of the others. With reports of 1000000, 60 and 40 messages, the
// first counts for 100 and the result is 200 messages from 3 reports.
Counted counted(const std::vector<std::pair<std::int64_t, std::int64_t>>& reports) {
    Counted out;
    std::int64_t total = 0, told = 0;
    for (const auto& [m, p] : reports)
        if (m > 0) {
            total = sat_add(total, m);
            ++told;
        }
    for (const auto& [m, p] : reports) {
        if (m <= 0) continue;
        ++out.reports;
        const std::int64_t rest = total - m;
        // A lone report has a rest of 0 and would be wiped out, hence the test for more than one.
        // A report exactly as large as the others together is not capped.
        if (told > 1 && m > rest) {
            out.messages = sat_add(out.messages, rest);
            // Passes shrink in the same proportion, so the report keeps its own pass rate up to
            // truncation: 900000 passes of 1000000 messages with a rest of 100 count as 90. The
            // product is taken in 128 bits because it may not fit in 64.
            out.pass = sat_add(out.pass, static_cast<std::int64_t>(Wide(p) * rest / m));
        } else {
            out.messages = sat_add(out.messages, m);
            out.pass = sat_add(out.pass, p);
        }
    }
    return out;
}

constexpr std::string_view ONE_REPORT = " (one report)";

// Sums the source days per domain and IP, keeps the IPs whose earliest day falls in the recent
// days, and groups those by sender name, so a sender with ten new IPs makes one change. The result
// is ordered by weight, which may be lower than the message count shown.
void new_sources(const ChangeInput& in, const Filter& filter, std::int64_t last_day, const ChangeThresholds& limits,
                 std::vector<Change>& out) {
    struct Source {
        std::int64_t first_day = 0;
        std::int64_t messages = 0;
        std::int64_t pass = 0;
        // Index into in.reports while a single report gave all the counts, -1 once there are
        // several or it is unknown.
        std::int64_t report = -1;
    };
    // Domain, then IP, in first-seen order.
    OrderedMap<std::string, OrderedMap<std::string, Source>> by_domain;
    Lower lower;
    for (const SourceDay& s : in.sources) {
        // There is no lower bound on the day: the older days are what shows that a source is not
        // new.
        if (s.day > last_day || !filter.keeps(s.domain)) continue;
        auto& ips = by_domain[lower(s.domain)];
        auto [it, fresh] = ips.try_emplace(s.ip, Source{s.day, 0, 0, s.report});
        Source& src = it.value();
        if (!fresh) src.first_day = std::min(src.first_day, s.day);
        // Once -1, it stays -1, since any real index that follows differs from it.
        if (src.report != s.report) src.report = -1;
        src.messages = sat_add(src.messages, s.messages);
        src.pass = sat_add(src.pass, s.pass);
    }
    // The last day itself counts: with last_day 100 and 7 recent days this is 94, and 94 to 100
    // are seven days.
    const std::int64_t first_recent = last_day - limits.recent_days + 1;
    // The messages of each domain's reports of the last days, against which one report's weight is capped.
    std::unordered_map<std::string, std::int64_t> recent_messages;
    for (const ReportFacts& r : in.reports) {
        const std::int64_t day = day_number(r.begin);
        if (day < first_recent || day > last_day || !filter.keeps(r.domain)) continue;
        auto& n = recent_messages[lower(r.domain)];
        n = sat_add(n, r.messages);
    }
    std::vector<Change> found;
    std::vector<std::int64_t> sizes;
    std::vector<bool> alone;
    for (const auto& [domain, ips] : by_domain) {
        struct Group {
            std::vector<std::string> ips;
            std::int64_t messages = 0, pass = 0, first_day = 0, report = -2;  // -2: none yet
        };
        OrderedMap<std::string, Group> groups;
        for (const auto& [ip, src] : ips) {
            // An IP seen for this domain on any earlier day is left out, however much it sends
            // now.
            if (src.first_day < first_recent) continue;
            const auto name_it = in.sender_of.find(ip);
            const std::string name = name_it == in.sender_of.end() ? std::string("Unknown") : name_it->second;
            auto [it, fresh] = groups.try_emplace(name, Group{{}, 0, 0, src.first_day});
            Group& g = it.value();
            g.ips.push_back(ip);
            g.messages = sat_add(g.messages, src.messages);
            g.pass = sat_add(g.pass, src.pass);
            g.first_day = std::min(g.first_day, src.first_day);
            // The first IP sets the report, and a further IP keeps it only if it comes from the
            // same one. The start value has to differ from -1, which already means several or
            // unknown.
            g.report = g.report == -2 || g.report == src.report ? src.report : -1;
        }
        for (const auto& [name, g] : groups) {
            Change c{ChangeKind::new_source, domain, day_string(g.first_day), {}, {}};
            c.text = "New source for " + domain + ": " + name + " (" + plural(std::ssize(g.ips), "IP", "IPs") +
                     "), " + plural(g.messages, "message", "messages") + ", " + pct_1dp(g.pass, g.messages) +
                     "% DMARC pass, first seen " + c.day;
            // A source that one report alone tells of is ordered by no more than the others' messages weigh.
            std::int64_t weight = g.messages;
            // The index comes with the input, so its range is checked before it is used on
            // in.reports below.
            const bool one = g.report >= 0 && g.report < std::ssize(in.reports);
            if (one) {
                c.text += ONE_REPORT;
                const auto total = recent_messages.find(domain);
                // What the domain's other recent reports hold. If a source's 1000000 messages come
                // from one report and the others hold 300, it is ordered as 300 while its text and
                // figures still say 1000000. With nothing left over, the weight stays as it is.
                const std::int64_t rest =
                    (total == recent_messages.end() ? 0 : total->second) - in.reports[g.report].messages;
                if (rest > 0) weight = std::min(weight, rest);
            }
            c.figures = {{"sender", name},
                         {"ips", g.ips},
                         {"messages", g.messages},
                         {"pass", g.pass},
                         {"pass_rate", rate(g.pass, g.messages)}};
            found.push_back(std::move(c));
            sizes.push_back(weight);
            alone.push_back(one);
        }
    }
    // Sorts indices rather than changes, because found, sizes and alone run in parallel and must
    // be read at the same positions.
    std::vector<std::size_t> order(found.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Of equal weight, a source that several reports tell of comes first.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // Greater pairs come first, and !alone is true for a source that does not rest on one
        // report. Full ties stay in first-seen order because the sort is stable.
        return std::pair(sizes[a], !alone[a]) > std::pair(sizes[b], !alone[b]);
    });
    for (std::size_t i : order) out.push_back(std::move(found[i]));
}

// Splits each domain's reports by the day they begin into the recent days and the days before,
// caps both with counted, and tells of a fall when the rate dropped by at least drop_points.
void pass_rate_down(const ChangeInput& in, const Filter& filter, std::int64_t last_day,
                    const ChangeThresholds& limits, std::vector<Change>& out) {
    struct Periods {
        std::vector<std::pair<std::int64_t, std::int64_t>> recent, earlier;  // each report's messages and passes
    };
    const std::int64_t first_recent = last_day - limits.recent_days + 1;
    // With last_day 100 and the default limits, the recent days are 94 to 100 and the earlier ones
    // 66 to 93, so the periods touch without overlapping.
    const std::int64_t first_earlier = first_recent - limits.earlier_days;
    OrderedMap<std::string, Periods> by_domain;
    Lower lower;
    for (const ReportFacts& r : in.reports) {
        const std::int64_t day = day_number(r.begin);
        if (day > last_day || day < first_earlier || !filter.keeps(r.domain)) continue;
        Periods& p = by_domain[lower(r.domain)];
        (day >= first_recent ? p.recent : p.earlier).emplace_back(r.messages, r.pass);
    }
    for (const auto& [domain, periods] : by_domain) {
        const Counted recent = counted(periods.recent), earlier = counted(periods.earlier);
        // The minimum applies to the capped counts: reports of 1000000 and 10 messages count as 20
        // and fall short of 100. A positive minimum also keeps periods without messages from being
        // compared.
        if (recent.messages < limits.min_messages || earlier.messages < limits.min_messages) continue;
        // In whole numbers, so that a fall of exactly the threshold counts: earlier% - recent% >= points.
        const Wide lhs =
            Wide(100) * (Wide(earlier.pass) * recent.messages - Wide(recent.pass) * earlier.messages);
        // Both sides are multiplied by both message counts, which removes the divisions. For 95 of
        // 100 earlier and 180 of 200 now, the left side is 100 * (19000 - 18000) = 100000 and the
        // right is 5 * 100 * 200 = 100000, so a fall from 95% to 90% is told.
        const Wide rhs = Wide(limits.drop_points) * earlier.messages * recent.messages;
        if (lhs < rhs) continue;
        const double now = rate(recent.pass, recent.messages), before = rate(earlier.pass, earlier.messages);
        // Taken from the rounded rates, so that it agrees with the two figures beside it. The
        // second rounding removes what binary fractions leave behind in the subtraction.
        const double points = std::round((before - now) * 10.0) / 10.0;
        Change c{ChangeKind::pass_rate_down, domain, day_string(last_day), {}, {}};
        c.text = "DMARC pass rate of " + domain + " fell to " + pct_1dp(recent.pass, recent.messages) +
                 "% in the last " + std::to_string(limits.recent_days) + " days, from " +
                 pct_1dp(earlier.pass, earlier.messages) + "% in the " + std::to_string(limits.earlier_days) +
                 " days before (" + plural(recent.messages, "message", "messages") + " against " +
                 group_thousands(earlier.messages) + ")";
        // Looks at the recent period only; an earlier period resting on one report is not marked.
        if (recent.reports == 1) c.text += ONE_REPORT;
        c.figures = {{"pass_rate", now},
                     {"previous_pass_rate", before},
                     {"points", points},
                     {"messages", recent.messages},
                     {"previous_messages", earlier.messages}};
        out.push_back(std::move(c));
    }
}

// Finds reporters that were regular before the silent stretch and sent nothing during it. Both
// limits are in seconds from the window's end, not in whole days.
void silent_reporters(const ChangeInput& in, const Filter& filter, const ChangeThresholds& limits,
                      std::vector<Change>& out) {
    struct Reporter {
        std::string name;
        std::set<std::int64_t> days_before;
        bool recent = false;
        std::int64_t last = 0;
    };
    const std::int64_t cut = in.window_end - limits.silent_seconds;
    // By default the silent stretch is the last 72 hours and the lookback the 7 days before them,
    // so a reporter's usual days are not counted from the stretch it is judged on.
    const std::int64_t lookback = cut - std::int64_t{limits.silent_lookback_days} * DAY_SECONDS;
    // Keyed by domain, the organisation as written and its contact address: a report under a name that only looks
    // like a reporter's, or with another contact, is someone else and cannot stand in for its reports.
    using Key = std::tuple<std::string, std::string, std::string>;
    std::map<Key, Reporter> reporters;
    std::vector<Key> order;
    for (const ReportFacts& r : in.reports) {
        if (r.begin > in.window_end || !filter.keeps(r.domain)) continue;
        Key key{lower_text(r.domain), r.org, r.email};
        auto [it, fresh] = reporters.try_emplace(key);
        Reporter& rep = it->second;
        if (fresh) {
            rep.name = std::string(trim_space(r.org));
            // The map iterates in key order, so the first-seen order of the reporters is kept
            // separately for the output.
            order.push_back(key);
        }
        // Reports need not come in order of time, hence the maximum.
        rep.last = fresh ? r.begin : std::max(rep.last, r.begin);
        // A report from before the lookback only moves last. The days are a set, so several
        // reports on one day count once towards silent_min_days.
        if (r.begin >= cut) rep.recent = true;
        else if (r.begin >= lookback) rep.days_before.insert(day_number(r.begin));
    }
    for (const auto& key : order) {
        const Reporter& rep = reporters.at(key);
        if (rep.recent || std::ssize(rep.days_before) < limits.silent_min_days) continue;
        const std::string& domain = std::get<0>(key);
        Change c{ChangeKind::silent_reporter, domain, day_string(day_number(rep.last)), {}, {}};
        // Whole hours for the text; a remainder below an hour is dropped.
        const std::int64_t hours = limits.silent_seconds / 3600;
        c.text = rep.name + " stopped reporting for " + domain + ": no report in the last " +
                 std::to_string(hours) + " hours, last one " + c.day + " (reports on " +
                 std::to_string(rep.days_before.size()) + " of the " + std::to_string(limits.silent_lookback_days) +
                 " days before)";
        c.figures = {{"reporter", rep.name},
                     {"last_report", c.day},
                     {"days_reported", static_cast<std::int64_t>(rep.days_before.size())}};
        out.push_back(std::move(c));
    }
}

// Compares a domain's last policy before the recent days with the policy of its latest report. A
// policy that changed and went back within those days is not told.
void policy_changes(const ChangeInput& in, const Filter& filter, std::int64_t last_day,
                    const ChangeThresholds& limits, std::vector<Change>& out) {
    // Midnight UTC at the start of the first recent day, as reports are compared here by second.
    const std::int64_t recent_start = (last_day - limits.recent_days + 1) * DAY_SECONDS;
    struct Seen {
        std::int64_t begin;
        std::size_t at;  // store order breaks ties
        PublishedPolicy policy;
    };
    OrderedMap<std::string, std::vector<Seen>> by_domain;
    for (std::size_t i = 0; i < in.reports.size(); ++i) {
        const ReportFacts& r = in.reports[i];
        if (r.begin > in.window_end || !filter.keeps(r.domain)) continue;
        by_domain[lower_text(r.domain)].push_back({r.begin, i, normalised(r.policy)});
    }
    for (auto it = by_domain.begin(); it != by_domain.end(); ++it) {
        std::vector<Seen>& seen = it.value();
        // Reports with the same begin keep their order in in.reports, so the later one there has
        // the last word.
        std::stable_sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.begin < b.begin; });
        const auto first_recent = std::find_if(seen.begin(), seen.end(),
                                               [&](const Seen& s) { return s.begin >= recent_start; });
        // Without a report before the last days there is nothing to compare with.
        if (first_recent == seen.begin() || first_recent == seen.end()) continue;
        // The check above makes sure that a report precedes first_recent, so stepping back one is
        // valid. Both references point into seen, which must not change while they are in use.
        const PublishedPolicy& before = std::prev(first_recent)->policy;
        const PublishedPolicy& now = seen.back().policy;
        if (now == before) continue;
        // Dates the change by the first recent report that carries the final policy. The search
        // cannot fail, because the last report, from which now was taken, lies in its range.
        const auto since = std::find_if(first_recent, seen.end(), [&](const Seen& s) { return s.policy == now; });
        Change c{ChangeKind::policy_changed, it.key(), day_string(day_number(since->begin)), {}, {}};
        c.text = "Published policy of " + it.key() + " changed on " + c.day + ": " + policy_words(before) + " \u2192 " +
                 policy_words(now);
        c.figures = {{"from", policy_words(before)}, {"to", policy_words(now)}};
        out.push_back(std::move(c));
    }
}

// Needs a lookup from both runs: if either is absent, nothing can be said to have changed. One
// missing record inside a lookup is different and counts as a value of its own.
void dns_changes(const ChangeInput& in, const Filter& filter, std::int64_t last_day, std::vector<Change>& out) {
    if (in.dns_domain.empty() || !in.dns_before || !in.dns_now || !filter.keeps(in.dns_domain)) return;
    auto one = [&](std::string_view record, const std::optional<std::string>& before,
                   const std::optional<std::string>& now) {
        // Two absent records are equal, whereas an absent one and an empty text are not.
        if (before == now) return;
        const std::string domain = lower_text(in.dns_domain);
        // Found records stand in quotes, so a missing one, written as a bare none, cannot be
        // confused with a record's text. The figures below give a missing record as an empty text
        // instead.
        auto shown = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("none"); };
        Change c{ChangeKind::dns_record_changed, domain, day_string(last_day), {}, {}};
        c.text = std::string(record) + " record of " + domain + " changed since the last run: " + shown(before) +
                 " \u2192 " + shown(now);
        c.figures = {{"record", std::string(record)}, {"from", before.value_or("")}, {"to", now.value_or("")}};
        out.push_back(std::move(c));
    };
    one("SPF", in.dns_before->spf, in.dns_now->spf);
    one("DMARC", in.dns_before->dmarc, in.dns_now->dmarc);
}

// Keeps the first `most` changes from `from` on, all of `kind`, and puts one in place of the rest, saying how many
// they are (and how many IPs new sources brought), so that a flood of forged reports is told in two lines.
void tell_at_most(std::vector<Change>& out, std::size_t from, ChangeKind kind, std::size_t most,
                  std::int64_t last_day) {
    // With a limit of 20, 23 changes become 20 and one line for the other 3. from must not lie
    // past the end of out, as the subtraction is unsigned.
    if (out.size() - from <= most) return;
    const auto first_hidden = out.begin() + static_cast<std::ptrdiff_t>(from + most);
    const std::int64_t more = std::distance(first_hidden, out.end());
    std::int64_t ips = 0;
    // Stays set only if all the hidden changes share one domain; once cleared, it stays out of the
    // summary.
    std::string domain = first_hidden->domain;
    for (auto it = first_hidden; it != out.end(); ++it) {
        if (it->domain != domain) domain.clear();
        for (const Figure& f : it->figures)
            if (const auto* list = std::get_if<std::vector<std::string>>(&f.value); list && f.name == "ips")
                ips = sat_add(ips, std::ssize(*list));
    }
    // Ends the use of first_hidden, which is why the count, the IPs and the domain are taken
    // before it.
    out.erase(first_hidden, out.end());
    // Indexed by the value of ChangeKind, so the order must follow the enum and a new kind needs
    // an entry here.
    static constexpr std::string_view many[] = {"new sources", "falls of the pass rate", "silent reporters",
                                                "policy changes", "DNS record changes"};
    Change c{kind, domain, day_string(last_day), {}, {}};
    c.text = "\u2026 and " + group_thousands(more) + " more " + std::string(many[static_cast<int>(kind)]) +
             (domain.empty() ? std::string() : " for " + domain);
    c.figures = {{"more", more}};
    if (kind == ChangeKind::new_source) {
        c.text += " (" + plural(ips, "IP", "IPs") + ")";
        // Named differently from the ips figure of a single change, because this one is a number
        // and that one a list.
        c.figures.push_back({"ips_count", ips});
    }
    out.push_back(std::move(c));
}

}  // namespace

// There is no default case, so compilers that warn about unhandled enumerators can point here when
// a kind is added. The empty result is for values outside the enum.
std::string_view kind_name(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::new_source: return "new_source";
        case ChangeKind::pass_rate_down: return "pass_rate_down";
        case ChangeKind::silent_reporter: return "silent_reporter";
        case ChangeKind::policy_changed: return "policy_changed";
        case ChangeKind::dns_record_changed: return "dns_record_changed";
    }
    return "";
}

std::string_view kind_label(ChangeKind kind) {
    switch (kind) {
        case ChangeKind::new_source: return "New source";
        case ChangeKind::pass_rate_down: return "Pass rate down";
        case ChangeKind::silent_reporter: return "Silent reporter";
        case ChangeKind::policy_changed: return "Policy changed";
        case ChangeKind::dns_record_changed: return "DNS record changed";
    }
    return "";
}

std::optional<std::int64_t> end_of_day(std::string_view day) {
    using namespace std::chrono;
    // Insists on the exact shape, so 2024-1-5 or a date followed by a time is refused.
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') return std::nullopt;
    auto number = [&](std::size_t at, std::size_t len) -> std::optional<int> {
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i) {
            // Accepts digits only, so signs and blanks inside a field fail too.
            if (day[i] < '0' || day[i] > '9') return std::nullopt;
            v = v * 10 + (day[i] - '0');
        }
        return v;
    };
    const auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
    if (!y || !m || !d) return std::nullopt;
    const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)}, std::chrono::day{static_cast<unsigned>(*d)}};
    // Refuses days the calendar does not have, such as 2023-02-30.
    if (!ymd.ok()) return std::nullopt;
    // One second before the next midnight: 1970-01-01 is day 0 and gives 86399.
    return (sys_days{ymd}.time_since_epoch().count() + 1) * DAY_SECONDS - 1;
}

// May be called batch after batch with the same facts, even when a report is split between two
// calls. The per-report part runs when the report changes; the rest adds each record to its source
// day and its report.
void collect_facts(CollectedFacts& facts, std::span<const ReportRecord> records) {
    for (const ReportRecord& r : records) {
        // Reports are told apart by pointer, so the records of one must come in a row. One that
        // came back after another would be entered a second time.
        if (r.report != facts.last_report) {
            facts.last_report = r.report;
            const ReportMeta& m = *r.report;
            // Reports stored before their exact times were kept have their days only.
            std::int64_t begin = m.begin_time, end = m.end_time;
            // The start of the day is worked out from its last second: for 1970-01-01, 86399 + 1 -
            // 86400 = 0.
            if (begin < 0)
                if (const auto day_end = end_of_day(m.date_begin)) begin = *day_end + 1 - DAY_SECONDS;
            if (end < 0) end = end_of_day(m.date_end).value_or(begin);
            // begin is still negative if the date could not be read either. The flag outlives this
            // record, so the report's further records are skipped below without reading the date
            // again.
            facts.dated = begin >= 0;
            if (!facts.dated) continue;
            facts.reports.push_back({m.published_domain, m.reporting_org, begin, end,
                                     PublishedPolicy{m.policy, m.sp, m.pct, m.adkim, m.aspf}, m.reporting_email});
            facts.day = day_number(begin);
            // Texts from XML hold no NUL, so the key is unambiguous.
            std::string key = m.published_domain;
            key.push_back('\0');
            key += std::to_string(facts.day);
            // The size is read before the insertion, so new keys are numbered 0, 1, 2 and so on,
            // while a known key keeps its number.
            facts.slot = facts.slot_ids.try_emplace(std::move(key), static_cast<std::uint32_t>(facts.slot_ids.size())).first->second;
        }
        if (!facts.dated) continue;
        // Looks the IP up before adding it, so a std::string for the key is built only for a new
        // one.
        auto ip = facts.ip_ids.find(r.source_ip);
        if (ip == facts.ip_ids.end()) ip = facts.ip_ids.emplace(std::string(r.source_ip), static_cast<std::uint32_t>(facts.ip_ids.size())).first;
        // The IP's number fills the upper 32 bits and the slot the lower, so no two pairs share a
        // key: IP 3 in slot 5 gives 3 * 2^32 + 5.
        const std::uint64_t key = (std::uint64_t{ip->second} << 32) | facts.slot;
        auto [it, fresh] = facts.source_at.try_emplace(key, facts.sources.size());
        const auto report = std::ssize(facts.reports) - 1;
        // The domain is kept as written, so two spellings have separate entries here until
        // new_sources puts them together in lower case.
        if (fresh) facts.sources.push_back({r.report->published_domain, ip->first, facts.day, 0, 0, report});
        SourceDay& s = facts.sources[it->second];
        // A second report for the same IP, domain and day ends the claim that one report gave all
        // of it.
        if (s.report != report) s.report = -1;
        ReportFacts& whole = facts.reports.back();
        s.messages = sat_add(s.messages, r.count);
        whole.messages = sat_add(whole.messages, r.count);
        if (dmarc_pass(r)) {
            s.pass = sat_add(s.pass, r.count);
            whole.pass = sat_add(whole.pass, r.count);
        }
    }
}

std::int64_t first_compared_day(std::int64_t last_day, const ChangeThresholds& limits) {
    // Matches first_earlier in pass_rate_down and must change with it: day 100 with the default
    // limits gives 66.
    return last_day - limits.recent_days + 1 - limits.earlier_days;
}

std::vector<Change> find_changes(const ChangeInput& in, const ChangeThresholds& limits) {
    Filter filter;
    if (in.domain) filter.domain = filter_domain(*in.domain);
    const std::int64_t last_day = day_number(in.window_end);
    std::vector<Change> out;
    std::size_t from = 0;
    // Must run right after its finder, while the changes from `from` on are all of one kind. It
    // then moves `from` past them and the summary line, so that later kinds leave them alone.
    auto told = [&](ChangeKind kind) {
        tell_at_most(out, from, kind, limits.most_per_kind, last_day);
        from = out.size();
    };
    new_sources(in, filter, last_day, limits, out);
    told(ChangeKind::new_source);
    pass_rate_down(in, filter, last_day, limits, out);
    told(ChangeKind::pass_rate_down);
    silent_reporters(in, filter, limits, out);
    told(ChangeKind::silent_reporter);
    policy_changes(in, filter, last_day, limits, out);
    told(ChangeKind::policy_changed);
    dns_changes(in, filter, last_day, out);
    told(ChangeKind::dns_record_changed);
    return out;
}

}  // namespace vk
