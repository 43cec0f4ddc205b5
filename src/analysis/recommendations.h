// Prioritised advice from the analysis and the live DNS records.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/aggregate.h"
#include "analysis/impact.h"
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

/// The policy of the live DMARC record: the first ";"-separated tag that begins with "p=" (case-sensitive), its value
/// trimmed and lower-cased; nothing when there is no such tag or its value is empty.
std::optional<std::string> live_policy(const DnsRecords& dns_records);

/// Rules A to E in order, then a stable sort by priority. `domain` is the effective domain. Every service a
/// not-ready verdict of `impact` tells to fix first gets a "Fix authentication for NAME" recommendation whose
/// action is the concrete fix for its most common failure.
std::vector<Recommendation> build_recommendations(const AggregateResult& agg, std::span<const SenderGroup> sender_groups,
                                                  const DnsRecords& dns_records, std::string_view domain,
                                                  std::span<const DomainImpact> impact = {});

/// One recommendation per kind of key problem the live DKIM check found (missing, broken, unreadable, revoked,
/// weak), naming each key and the senders that sign with it.
std::vector<Recommendation> dkim_key_recommendations(const DnsRecords& dns_records);

/// A recommendation when receivers ignore the DMARC record, when report addresses at other domains lack their
/// authorisation, and when the record carries historic tags.
std::vector<Recommendation> dmarc_record_recommendations(const DnsRecords& dns_records);

/// What a service must change so that its mail for `domain` passes DMARC, from its most common failure reason.
std::string service_fix(const SenderGroup& service, std::string_view domain);

}  // namespace vk
