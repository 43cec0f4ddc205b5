// What changed since last time: new sources, falling pass rates, silent reporters, policy and DNS record changes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/dates.h"
#include "common/ordered_map.h"
#include "ingest/record.h"

namespace vk {

/// The thresholds of every kind of change, named in one place.
struct ChangeThresholds {
    int recent_days = 7;                         ///< the window's last day and the days before it, inclusive
    int earlier_days = 28;                       ///< the days before those, against which the pass rate is compared
    int drop_points = 5;                         ///< a pass rate at least this many points lower is a fall
    std::int64_t min_messages = 100;             ///< messages needed in each period before pass rates are compared
    std::int64_t silent_seconds = 72 * 3600;     ///< a reporter with no report for this long is silent...
    int silent_lookback_days = 7;                ///< ...when, in this many days before that,
    int silent_min_days = 3;                     ///< it reported on at least this many days
    std::size_t most_per_kind = 20;              ///< changes told of one kind; the rest as "and N more"
};

/// The policy a report says its domain published.
struct PublishedPolicy {
    std::string p = "none";
    std::string sp;  ///< empty when the report gives none: the subdomains follow p
    std::string pct = "100";
    std::string adkim = "r";
    std::string aspf = "r";
    bool operator==(const PublishedPolicy&) const = default;
};

/// The facts of one stored report that the changes read.
struct ReportFacts {
    std::string domain;       ///< the policy domain
    std::string org;          ///< the reporting organisation
    std::int64_t begin = 0;   ///< start of its date range, seconds since the epoch (UTC)
    std::int64_t end = 0;     ///< end of its date range, seconds since the epoch (UTC)
    PublishedPolicy policy;
    std::string email{};      ///< the reporter's contact address
    std::int64_t messages = 0;  ///< messages of its records that the domain filter keeps
    std::int64_t pass = 0;      ///< those of them that passed DMARC
};

/// Messages and DMARC passes from one IP for one domain on one day (UTC day of its reports' begin).
struct SourceDay {
    std::string domain;
    std::string ip;
    std::int64_t day = 0;  ///< days since 1970-01-01
    std::int64_t messages = 0;
    std::int64_t pass = 0;
    std::int64_t report = -1;  ///< the entry of `reports` that gave all of it; -1 for several or unknown
};

/// A domain's SPF and DMARC records as one run saw them; absent means none was found.
struct SeenRecords {
    std::optional<std::string> spf;
    std::optional<std::string> dmarc;
    bool operator==(const SeenRecords&) const = default;
};

/// Everything the changes are computed from.
struct ChangeInput {
    std::vector<ReportFacts> reports;
    std::vector<SourceDay> sources;
    std::unordered_map<std::string, std::string> sender_of;  ///< IP to sender name; missing IPs are "Unknown"
    std::optional<std::string> domain;                        ///< the run's domain filter; empty or absent: all
    std::int64_t window_end = 0;  ///< the last second of the window, seconds since the epoch (UTC)
    std::string dns_domain;                  ///< the domain whose records were looked up; empty for none
    std::optional<SeenRecords> dns_before;   ///< what the last run saw; absent when nothing was kept
    std::optional<SeenRecords> dns_now;      ///< what this run saw; absent when not looked up or a query failed
};

enum class ChangeKind { new_source, pass_rate_down, silent_reporter, policy_changed, dns_record_changed };

/// One named figure of a change: a count, a percentage, a text or a list of texts.
struct Figure {
    std::string name;
    std::variant<std::int64_t, double, std::string, std::vector<std::string>> value;
};

/// One change, told in words and in figures.
struct Change {
    ChangeKind kind = ChangeKind::new_source;
    std::string domain;
    std::string day;   ///< YYYY-MM-DD: when it happened (first seen, last report, changed) or the window's last day
    std::string text;  ///< the change in words, one line
    std::vector<Figure> figures;
};

/// The kind's name in JSON: "new_source", "pass_rate_down", ...
std::string_view kind_name(ChangeKind kind);

/// The kind in words for a card's label: "New source", "Pass rate down", ...
std::string_view kind_label(ChangeKind kind);

/// The last second (UTC) of a YYYY-MM-DD day; nothing for a text that is not a day.
std::optional<std::int64_t> end_of_day(std::string_view day);


/// Report facts and per-day source counts gathered from records as they are loaded, with the lookups that keep
/// the gathering cheap per record.
struct CollectedFacts {
    std::vector<ReportFacts> reports;
    std::vector<SourceDay> sources;
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> ip_ids;
    std::unordered_map<std::string, std::uint32_t> slot_ids;  ///< one per domain and day
    std::unordered_map<std::uint64_t, std::size_t> source_at;  ///< IP and slot to its entry in `sources`
    /// Held, so that a later report cannot reuse its address and pass for it.
    std::shared_ptr<const ReportMeta> last_report;
    std::uint32_t slot = 0;   ///< the last report's domain and day
    std::int64_t day = 0;     ///< the last report's day
    bool dated = false;       ///< whether the last report has a day at all
};

/// Adds records in load order; a report's facts are taken from its first record. A report without its exact
/// times is dated by its days; one without any date is left out.
void collect_facts(CollectedFacts& facts, std::span<const ReportRecord> records);

/// The first day whose messages the changes compare, for a window ending on `last_day` (day numbers): sources
/// and pass rates before it only tell that a source was seen.
std::int64_t first_compared_day(std::int64_t last_day, const ChangeThresholds& limits);

/// Every change the input shows, by kind in the order of ChangeKind; new sources largest first. Past
/// `most_per_kind` of a kind, one last change of that kind tells how many more there are (figure "more").
std::vector<Change> find_changes(const ChangeInput& input, const ChangeThresholds& limits = {});

}  // namespace vk
