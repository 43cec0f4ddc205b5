// The values of the page template's placeholders for one run.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "analysis/aggregate.h"
#include "analysis/changes.h"
#include "analysis/impact.h"
#include "analysis/recommendations.h"
#include "analysis/senders.h"
#include "enrich/dns_records.h"
#include "enrich/geo.h"
#include "enrich/rdns.h"
#include "report/fill.h"

namespace vk {

/// All placeholder values, each escaped for its place; `summary` (markup) and `generated` go in unchanged.
PageValues page_values(std::size_t record_count, const AggregateResult& agg, const GeoMap& geo, const RdnsMap& rdns,
                       std::span<const SenderGroup> sender_groups, std::span<const Recommendation> recs,
                       const DnsRecords& dns_records, std::string_view domain, std::size_t file_count,
                       std::string_view summary, std::string_view generated,
                       std::span<const DomainImpact> impact = {}, bool self_contained = false,
                       const std::vector<Change>* changes = nullptr);

/// The Chart.js script element: the CDN copy with its SRI hash, or the embedded copy inline.
std::string chart_script(bool self_contained);

/// Script text that cannot end its script element early: "</script" (any case) becomes "<\/script" and "<!--"
/// becomes "<\!--", which mean the same inside JavaScript strings and regular expressions.
std::string inline_script_text(std::string_view js);

}  // namespace vk
