// Prioritised advice from the analysis and the live DNS records.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/aggregate.h"
#include "analysis/senders.h"
#include "enrich/dns_records.h"

namespace vk {

/// One piece of advice; priority 1 is the most urgent.
struct Recommendation {
    int priority = 3;
    std::string title;
    std::string detail;
    std::string action;
};

/// Rules A to E in order, then a stable sort by priority. `domain` is the effective domain.
std::vector<Recommendation> build_recommendations(const AggregateResult& agg, std::span<const SenderGroup> sender_groups,
                                                  const DnsRecords& dns_records, std::string_view domain);

}  // namespace vk
