// The run's figures per domain in the Prometheus text format, for node_exporter's textfile collector.
#pragma once

#include <span>
#include <string>

#include "analysis/aggregate.h"
#include "analysis/changes.h"

namespace vk {

/// Gauges per domain of the period: messages, DMARC passes and failures, pass ratio, sources, new sources, and the
/// end time of the newest report per reporter (from `reports`, for the domains of `agg`). Label values escaped.
std::string metrics_text(const AggregateResult& agg, std::span<const Change> changes,
                         std::span<const ReportFacts> reports);

}  // namespace vk
