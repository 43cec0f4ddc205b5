// The per-IP CSV export embedded in the report page.
#pragma once

#include <span>
#include <string>

#include "analysis/aggregate.h"
#include "analysis/senders.h"
#include "enrich/geo.h"
#include "enrich/rdns.h"

namespace vk {

/// Header row plus one row per IP, most messages first, every row ending in CR LF.
std::string build_csv_data(const AggregateResult& agg, const GeoMap& geo, const RdnsMap& rdns,
                           std::span<const SenderGroup> sender_groups);

}  // namespace vk
