// The values of the page template's placeholders for one run.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "analysis/aggregate.h"
#include "analysis/recommendations.h"
#include "analysis/senders.h"
#include "enrich/dns_records.h"
#include "enrich/geo.h"
#include "enrich/rdns.h"
#include "report/fill.h"

namespace vk {

/// All 21 placeholder values, each escaped for its place; `summary` (markup) and `generated` go in unchanged.
PageValues page_values(std::size_t record_count, const AggregateResult& agg, const GeoMap& geo, const RdnsMap& rdns,
                       std::span<const SenderGroup> sender_groups, std::span<const Recommendation> recs,
                       const DnsRecords& dns_records, std::string_view domain, std::size_t file_count,
                       std::string_view summary, std::string_view generated);

}  // namespace vk
