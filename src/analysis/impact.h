// What enforcing DMARC at p=reject would stop, per published domain, and whether a domain is ready for it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "analysis/aggregate.h"
#include "analysis/senders.h"

namespace vk {

/// The failing messages of one identified sending service under one domain.
struct ServiceImpact {
    std::string name;
    std::int64_t fail = 0;
    std::int64_t let_through = 0;  ///< of `fail`, delivered anyway for forwarding, lists or local policy
};

/// What full enforcement would do to one published domain's mail over the reported period.
struct DomainImpact {
    std::string domain;
    std::string policy;            ///< as the reports publish it (the domain's last record)
    std::int64_t messages = 0;
    std::int64_t stopped = 0;      ///< every message that failed DMARC
    std::int64_t from_known = 0;   ///< of `stopped`, from identified services
    std::vector<ServiceImpact> services;  ///< the services with failing messages, most first
    std::int64_t from_unknown = 0;
    std::int64_t let_through_known = 0;
    std::int64_t let_through_unknown = 0;
    bool ready = false;
    std::vector<std::string> fix_first;  ///< services whose failures enforcement would hit, most first
};

/// One entry per domain of `by_domain`, in its order. A service is a sender group whose category is not
/// "unknown"; failures a receiver let through do not count against readiness.
std::vector<DomainImpact> policy_impact(const AggregateResult& agg, std::span<const SenderGroup> sender_groups);

/// "Ready for p=reject", or "Not ready: fix N service(s) first: A, B".
std::string verdict_text(const DomainImpact& impact);

/// The console line of one domain (not yet made console-safe).
std::string impact_line(const DomainImpact& impact);

}  // namespace vk
