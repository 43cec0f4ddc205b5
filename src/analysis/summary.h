// The executive summary paragraph of the report page (an HTML fragment).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "analysis/aggregate.h"
#include "analysis/senders.h"

namespace vk {

/// The summary sentences; `domain` is the effective domain. `undated` reports had no date range: their day, and
/// so the period's start, is 1970-01-01, which the summary says beside the period.
std::string build_summary(const AggregateResult& agg, std::string_view domain, std::span<const SenderGroup> sender_groups,
                          std::size_t undated = 0);

/// "N report(s) without a date range are dated 1970-01-01".
std::string undated_line(std::size_t undated);

}  // namespace vk
