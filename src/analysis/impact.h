// What enforcing DMARC at p=reject would stop, per published domain, and whether a domain is ready for it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "analysis/aggregate.h"
#include "analysis/senders.h"
#include "enrich/geo_info.h"
#include "enrich/rdns.h"

namespace vk {

/// Whether the run could name its senders: lookups done, never asked (off), or asked and mostly unanswered.
enum class Identification { done, off, failed };

/// What a domain is told about p=reject.
enum class Verdict { ready, not_ready, not_known, enforced };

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
    /// Of `from_unknown`, not let through, when identification was off or failed: their senders are unknown.
    std::int64_t unidentified = 0;
    Identification identification = Identification::done;
    Verdict verdict = Verdict::not_ready;
    std::vector<std::string> fix_first;  ///< services whose failures enforcement would hit, most first
};

/// How far the lookups named `ips`: off when neither was asked; failed when every lookup asked answered for
/// fewer than half of them (the service or the resolver could not be reached).
Identification identification(bool geo_asked, bool rdns_asked, std::span<const std::string> ips, const GeoMap& geo,
                              const RdnsMap& rdns);

/// Why senders went unnamed, for the verdicts and the console: "lookups were off" / "lookups failed"; empty when done.
std::string_view unidentified_reason(Identification id);

/// One entry per domain of `by_domain`, in its order. A service is a sender group whose category is not
/// "unknown"; failures a receiver let through do not count against readiness. A domain at p=reject is enforced;
/// unknown senders' failures never count as safe to stop when `id` says they could not be named.
std::vector<DomainImpact> policy_impact(const AggregateResult& agg, std::span<const SenderGroup> sender_groups,
                                        Identification id = Identification::done);

/// "Enforced", "Ready for p=reject", "Not ready: fix N service(s) first: A, B", or
/// "Not known: N messages from senders that could not be identified (lookups were off)".
std::string verdict_text(const DomainImpact& impact);

/// The console line of one domain (not yet made console-safe).
std::string impact_line(const DomainImpact& impact);

}  // namespace vk
