// One page per published domain and an index of them, built in the same run from the records the run reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/aggregate.h"
#include "common/ordered_map.h"
#include "enrich/geo_info.h"
#include "enrich/rdns.h"
#include "ingest/record.h"
#include "report/domain_index.h"

namespace vk {

/// The aggregations of each published domain (lower-cased), fed beside the run's own.
struct DomainPages {
    struct One {
        Aggregation aggregation = begin_aggregate();
        std::size_t records = 0;
        std::size_t reports = 0;
        const ReportMeta* last_report = nullptr;
    };
    OrderedMap<std::string, One> domains;
};

/// Adds records (as the run's sink hands them on) to their domains' aggregations.
void feed_domain_pages(DomainPages& pages, std::span<const ReportRecord> records);

/// A file name for `domain`'s page that is safe whatever the text: lower-case letters, digits, '.', '-' and '_'
/// only, never hidden, never "index", at most 120 bytes; a domain whose text had to change gets a short digest of
/// it, so two domains never share a file.
std::string domain_page_name(std::string_view domain);

/// Writes the pages of domains handed over one at a time, then their index.
class DomainPageWriter {
public:
    /// Creates `dir` when missing; throws ReportError when it cannot be.
    DomainPageWriter(std::filesystem::path dir, const GeoMap& geo, const RdnsMap& rdns, bool self_contained,
                     std::string generated, std::function<void(const std::string&)> log);

    /// Writes the page of `domain` (lower-cased) from its figures, atomically.
    void write(const std::string& domain, const AggregateResult& agg, std::size_t records, std::size_t reports);

    /// Writes index.html over every page written; returns how many there were.
    std::size_t finish();

    using Row = DomainIndexRow;

private:
    std::filesystem::path dir_;
    const GeoMap& geo_;
    const RdnsMap& rdns_;
    bool self_contained_;
    std::string generated_;
    std::function<void(const std::string&)> log_;
    std::vector<Row> rows_;
};

/// Writes `dir`/index.html and one page per domain (each atomically), with the run's lookups. `log` gets one line
/// per hundred pages and one at the end. Returns how many domain pages were written.
std::size_t write_domain_pages(DomainPages&& pages, const std::filesystem::path& dir, const GeoMap& geo,
                               const RdnsMap& rdns, bool self_contained, std::string_view generated,
                               const std::function<void(const std::string&)>& log);

}  // namespace vk
