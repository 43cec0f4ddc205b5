// The run's results as one JSON document for scripts (--json).
#pragma once

#include <cstddef>
#include <functional>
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
#include "enrich/spf.h"

namespace vk {

/// The values one run's page and results document are made of.
struct RunResults {
    std::string_view domain;  ///< the effective domain
    std::string_view generated;
    std::size_t file_count = 0;
    std::size_t record_count = 0;
    const AggregateResult& agg;
    const GeoMap& geo;
    const RdnsMap& rdns;
    std::span<const SenderGroup> sender_groups;
    std::span<const Recommendation> recs;
    std::span<const DomainImpact> impact;
    const std::vector<Change>* changes = nullptr;  ///< written as `changes` when set
    const SpfLiveMap* spf_live = nullptr;    ///< the live SPF results of the IPs that failed SPF, when checked
    const SpfTreeNode* spf_tree = nullptr;   ///< the domain's live SPF tree, when walked
    const DnsRecords* dns_records = nullptr;  ///< the live DNS records the page shows; none when null
    std::size_t undated_reports = 0;  ///< reports without a date range, dated 1970-01-01
};

/// Schema 1: totals, by_ip, by_domain, by_org, timeline, sender_groups, recommendations and policy_impact, with the
/// failure reasons in by_ip and sender_groups; with a live SPF check, `spf_live` in by_ip and `spf_tree`; and
/// `changes` when the run looked for them. ASCII JSON ending in a line end.
std::string results_json(const RunResults& run);

/// The same document handed to `write` in pieces of about a megabyte, so that it is never held whole.
void write_results_json(const RunResults& run, const std::function<void(std::string_view)>& write);

}  // namespace vk
