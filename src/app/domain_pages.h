// One page per published domain and an index of them, judged as the run's own page is.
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
#include "analysis/impact.h"
#include "analysis/recommendations.h"
#include "analysis/senders.h"
#include "enrich/dns_records.h"
#include "common/ordered_map.h"
#include "enrich/geo_info.h"
#include "enrich/rdns.h"
#include "ingest/record.h"
#include "report/domain_index.h"

namespace vk {

/// The impact of p=reject on each domain and the recommendations, as a page shows them.
struct PageVerdicts {
    std::vector<DomainImpact> impact;
    std::vector<Recommendation> recs;
};

/// Judges the figures of `domain` (the filter domain, or "all domains") by their senders and its live records;
/// `id` says whether the senders could be named at all.
PageVerdicts page_verdicts(const AggregateResult& agg, const std::vector<SenderGroup>& groups, const DnsRecords& dns,
                           const std::string& domain, Identification id = Identification::done);

/// A file name for `domain`'s page that is safe whatever the text: lower-case letters, digits, '.', '-' and '_'
/// only, never hidden, never "index", at most 120 bytes; a domain whose text had to change gets a short digest of
/// it, so two domains never share a file.
std::string domain_page_name(std::string_view domain);

/// Writes the pages of domains handed over one at a time, then their index.
class DomainPageWriter {
public:
    /// Creates `dir` when missing; throws ReportError when it cannot be.
    DomainPageWriter(std::filesystem::path dir, const GeoMap& geo, const RdnsMap& rdns, bool self_contained,
                     std::string generated, std::function<void(const std::string&)> log,
                     Identification id = Identification::done);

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
    Identification id_;
    std::vector<Row> rows_;
};

}  // namespace vk
