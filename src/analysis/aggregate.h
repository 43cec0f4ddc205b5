// Aggregation of records into totals and per-IP, per-domain, per-organisation and per-day statistics.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ordered_map.h"
#include "common/text_store.h"
#include "ingest/record.h"

namespace vk {

/// Counters over all records.
struct Totals {
    std::int64_t messages = 0;
    std::int64_t pass = 0;
    std::int64_t fail = 0;
    std::int64_t spf_pass = 0;
    std::int64_t spf_fail = 0;
    std::int64_t spf_aligned = 0;
    std::int64_t dkim_pass = 0;
    std::int64_t dkim_fail = 0;
    std::int64_t dkim_aligned = 0;
};

/// One record's contribution to an IP's history; the day text is kept by the result's text store.
struct HistoryEntry {
    std::string_view date;
    std::int64_t count = 0;
    std::int64_t pass = 0;
    std::int64_t fail = 0;
};

/// Failing messages of one published domain from one IP, and how many of them the receiver let through anyway.
struct DomainFails {
    std::int64_t fail = 0;
    std::int64_t let_through = 0;
};

/// Statistics of one source IP, with its suspicion flags; its texts are kept by the result's text store.
struct IpStats {
    std::int64_t count = 0;
    std::int64_t pass = 0;
    std::int64_t fail = 0;
    std::int64_t spf_pass = 0;
    std::int64_t spf_aligned = 0;
    std::int64_t dkim_pass = 0;
    std::int64_t dkim_aligned = 0;
    std::int64_t fail_spf_not_pass = 0;  ///< of `fail`, messages whose SPF verdict was not a pass
    std::vector<HistoryEntry> history;
    std::vector<std::string_view> dates;
    std::vector<std::string_view> orgs;
    std::vector<std::string_view> domains;
    std::vector<std::string_view> envelope_froms;
    std::vector<std::string_view> header_froms;
    std::vector<std::string_view> dkim_selectors;
    OrderedMap<std::string, std::int64_t> dispositions;
    std::vector<std::string> flags;
    /// Why its failing messages failed, one line of words each with its message count, largest first; the whole
    /// list (shown_reasons cuts it for display).
    std::vector<std::pair<std::string, std::int64_t>> fail_reasons;
    /// Its failing messages per published domain, for the policy impact; domains in first-failure order.
    OrderedMap<std::string, DomainFails> domain_fails;
};

/// Counters of one published domain, and the policy of its last record.
struct DomainStats {
    std::int64_t count = 0;
    std::int64_t pass = 0;
    std::int64_t fail = 0;
    std::int64_t spf_pass = 0;
    std::int64_t spf_fail = 0;
    std::int64_t dkim_pass = 0;
    std::int64_t dkim_fail = 0;
    std::string policy;
};

/// Counters of one reporting organisation.
struct OrgStats {
    std::int64_t count = 0;
    std::int64_t pass = 0;
    std::int64_t fail = 0;
};

/// Counters of one day.
struct DayCounts {
    std::int64_t total = 0;
    std::int64_t pass = 0;
    std::int64_t fail = 0;
};

/// Everything the later stages read about a run's records.
struct AggregateResult {
    Totals totals;
    OrderedMap<std::string, IpStats> by_ip;
    OrderedMap<std::string, DomainStats> by_domain;
    OrderedMap<std::string, OrgStats> by_org;
    OrderedMap<std::string, DayCounts> timeline;  // ascending by day text
    /// The key names the DKIM results point at, "selector._domainkey.domain" in lower case, each once.
    std::vector<std::string> dkim_keys;
    /// Keeps each distinct text of the run once; the views in `by_ip` point into it.
    std::shared_ptr<const TextStore> texts;
};

/// The running sums of an aggregation fed file by file; what it holds is private to aggregate.cpp.
struct AggregateState;

/// Frees an AggregateState.
struct AggregateStateFree {
    void operator()(AggregateState* state) const;
};

/// An aggregation in progress.
using Aggregation = std::unique_ptr<AggregateState, AggregateStateFree>;

/// An aggregation with no record yet.
Aggregation begin_aggregate();

/// Adds records in ingestion order; they need not outlive the call.
void aggregate_more(AggregateState& state, std::span<const ReportRecord> records);

/// Where a record comes in the order records were first stored (its report's storing, then its place in it).
using StoredPlace = std::pair<std::uint64_t, std::uint64_t>;

/// Records that read alike to the figures, summed by an engine that groups: `record.count` is their messages, and
/// `last` the place of the latest of them. An IP's history gets one entry per day from shapes.
struct RecordShape {
    ReportRecord record;
    StoredPlace last{};
};

/// Adds one shape; shapes come in the order of their first records, so every first-met order is the records'.
void aggregate_shape(AggregateState& state, const RecordShape& shape);

/// The result over every record added; the aggregation is spent.
AggregateResult finish_aggregate(Aggregation state);

/// One pass over the records in ingestion order.
AggregateResult aggregate(std::span<const ReportRecord> records);

}  // namespace vk
