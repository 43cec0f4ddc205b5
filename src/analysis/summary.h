// The executive summary paragraph of the report page (an HTML fragment).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "analysis/aggregate.h"
#include "analysis/senders.h"

namespace vk {

/// The summary sentences; `domain` is the effective domain.
std::string build_summary(const AggregateResult& agg, std::string_view domain, std::span<const SenderGroup> sender_groups);

}  // namespace vk
