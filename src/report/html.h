// Assembling and writing the report page.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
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

namespace vk {

/// Fills the page template and writes it atomically to `output_path`; `record_count` is the records after filtering.
/// A self-contained page carries Chart.js inline and loads nothing from elsewhere. With `changes`, the first tab
/// opens with their section; without, the page has none.
void build_html(std::size_t record_count, const AggregateResult& agg, const GeoMap& geo,
                const RdnsMap& rdns, std::span<const SenderGroup> sender_groups, std::span<const Recommendation> recs,
                const DnsRecords& dns_records, std::string_view domain, std::size_t file_count,
                const std::filesystem::path& output_path, std::span<const DomainImpact> impact = {},
                bool self_contained = false,
                const std::vector<Change>* changes = nullptr);

}  // namespace vk
