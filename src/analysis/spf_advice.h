// What the live SPF results mean for the domain's owner: reasons in words, the includes of known services, advice.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/aggregate.h"
#include "analysis/recommendations.h"
#include "analysis/senders.h"
#include "enrich/dns_records.h"
#include "enrich/spf.h"

namespace vk {

/// A known sending service, by the name its sender group carries, and the SPF include it asks customers to publish.
struct ServiceInclude {
    std::string_view service;
    std::string_view include;
};

/// The services whose SPF include is known.
extern const std::array<ServiceInclude, 17> SERVICE_SPF_INCLUDES;

/// The SPF include of a service; empty when none is known.
std::string_view spf_include_of(std::string_view service);

/// Whether an SPF tree names `include` anywhere (as include: or redirect=).
bool tree_names(const SpfTreeNode& tree, std::string_view include);

/// The live result in words for the failure reasons of an IP of `service`: "not in D's SPF: add include:X" when the
/// service's include is known and `tree` (the tree of D, when walked) lacks it, "not authorised by D's SPF" for
/// other fails, softfails and neutrals; what went wrong for none, temperror and permerror; a pass says it passes now.
std::string live_spf_reason(const SpfLiveIp& live, std::string_view service, const SpfTreeNode* tree);

/// Puts the live results on the IPs of the sender groups, and their reason lines (counting the IP's messages that
/// failed DMARC without an SPF pass) into the failure reasons of the IPs and of their groups.
void apply_live_spf(AggregateResult& agg, std::vector<SenderGroup>& groups, const SpfLiveMap& live,
                    const DnsRecords& dns_records);

/// Advice from the live SPF: known services missing from the domain's record, and a record past the limits of
/// 10 DNS lookups or 2 void lookups. Priority 1 each.
std::vector<Recommendation> live_spf_recommendations(std::span<const SenderGroup> groups, const SpfLiveMap& live,
                                                     const DnsRecords& dns_records);

}  // namespace vk
