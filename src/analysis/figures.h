// The figures a run reads from its records: the run's own, each published domain's and the changes' facts, built
// the same way whichever source hands the records over.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "analysis/aggregate.h"
#include "analysis/changes.h"
#include "common/ordered_map.h"
#include "ingest/record.h"

namespace vk {

/// The day a report without a date range is dated: its missing start reads as 0.
inline constexpr std::string_view UNDATED_DAY = "1970-01-01";

/// The figures of one published domain (its name lower-cased) for a page of its own.
struct DomainFigures {
    std::string domain;
    std::size_t records = 0;
    std::size_t reports = 0;
    AggregateResult aggregate;
};

/// Receives one domain's figures; it may take them apart.
using DomainFiguresEach = std::function<void(DomainFigures&)>;

/// Hands every published domain's figures to `each`, one domain at a time; returns how many domains there were.
using DomainFiguresSource = std::function<std::size_t(const DomainFiguresEach& each)>;

/// The days whose messages the changes compare, as day numbers (days since 1970-01-01), both ends included.
/// Sources seen only before `first_day` are told as one entry on the day they were first seen.
struct FactsWindow {
    std::int64_t first_day = 0;
    std::int64_t last_day = 0;
};

/// What a run reads besides its own figures.
struct FigureWants {
    bool per_domain = false;               ///< each published domain's figures, for their pages
    std::optional<FactsWindow> facts;      ///< the changes' facts, for these days
    const std::atomic<bool>* cancel = nullptr;  ///< once raised, reading stops with RunCancelled
};

/// Everything a run reads from its records.
struct RunFigures {
    std::size_t report_count = 0;  ///< reports read, failed ones included
    std::size_t record_count = 0;  ///< records after the domain filter
    std::size_t undated_reports = 0;  ///< reports with records that had no date range, so are dated 1970-01-01
    AggregateResult aggregate;
    CollectedFacts facts;          ///< when wanted
    DomainFiguresSource domains;   ///< when wanted
};

/// The run's figures built from records as they come, in one pass.
class RecordFigures {
public:
    explicit RecordFigures(const FigureWants& wants, bool facts_from_these = true);

    /// Adds a batch of whole reports' records, in load order, to every figure wanted.
    void add(std::span<const ReportRecord> records);

    /// Adds records to the changes' facts only (they come from another period than the figures').
    void add_facts(std::span<const ReportRecord> records);

    /// The figures over every record added, with the counts the source gave; the builder is spent.
    RunFigures finish(std::size_t report_count, std::size_t record_count);

private:
    struct Domain {
        Aggregation aggregation = begin_aggregate();
        std::size_t records = 0;
        std::size_t reports = 0;
        const ReportMeta* last_report = nullptr;
    };
    bool facts_ = false;
    Aggregation run_ = begin_aggregate();
    const ReportMeta* last_report_ = nullptr;
    std::size_t undated_ = 0;
    std::shared_ptr<OrderedMap<std::string, Domain>> domains_;
    CollectedFacts collected_;
};

}  // namespace vk
