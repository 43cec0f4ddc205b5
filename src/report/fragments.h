// The markup fragments and embedded data of the report page.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/aggregate.h"
#include "analysis/impact.h"
#include "analysis/recommendations.h"
#include "analysis/senders.h"
#include "enrich/dns_records.h"
#include "enrich/geo.h"
#include "enrich/rdns.h"

namespace vk {

/// A coloured label: span of class "badge" plus `cls` (or `val` lower-cased when `cls` is empty), `none` outside
/// the page's badge colours.
std::string badge(std::string_view val, std::string_view cls = {});

/// One "badge warn" span per flag with its label, joined by one space; "" for no flags.
std::string flag_badges(std::span<const std::string> flags);

/// The IP rows a sender card lists; a card with more links to the IP table filtered by its sender.
inline constexpr std::size_t CARD_IPS = 50;

/// One sender card per group, each with its first CARD_IPS IP rows, joined by newlines.
std::string sender_cards(std::span<const SenderGroup> sender_groups);

/// The IP table's data as JSON text: the "fields" each row holds, by name and in order, shared "strings" and
/// "dates" lists, and one array of numbers and texts per IP, most messages first. The page builds rows and
/// drill-downs from it, finding every value by its field's name.
std::string ip_data_json(const AggregateResult& agg, const GeoMap& geo, const RdnsMap& rdns,
                         std::span<const SenderGroup> sender_groups);

/// The current DMARC policy: the live record's p= tag, else the reports' single policy, else "mixed".
std::string current_policy(const DnsRecords& dns_records, const AggregateResult& agg);

/// The three policy steps, marked done/active from the current policy.
std::string journey_html(const DnsRecords& dns_records, const AggregateResult& agg);

/// The live SPF tree: each include with the lookups it costs, and a warning past 10 lookups or 2 void lookups.
std::string spf_tree_html(const SpfTreeNode& tree);

/// The live SPF and DMARC boxes (with the SPF tree when it was walked), or the note that no lookup was made.
std::string dns_html(const DnsRecords& dns_records);

/// The DMARC record's tags with their meanings, why receivers ignore it when they do, and the external report
/// addresses with their authorisation.
std::string dmarc_check_html(const DmarcRecordCheck& check, std::span<const ReportAddress> addresses);

/// The table of the DKIM keys looked up: selector, domain, key, status and the senders that sign with it.
std::string dkim_keys_html(std::span<const DkimKeyCheck> keys);

/// One policy-impact card per domain, with its verdict; "" for none.
std::string impact_cards(std::span<const DomainImpact> impact);

/// One card per recommendation, or the "no issues" paragraph.
std::string rec_cards(std::span<const Recommendation> recs);

/// The sentence above the sender cards; `domain` is the effective domain.
std::string sender_intro(std::string_view domain);

/// The DATA object of the main script: totals, by_org, by_domain and timeline.
std::string chart_data_json(const AggregateResult& agg);

/// A moment as "%Y-%m-%d %H:%M UTC".
std::string generated_text(std::chrono::system_clock::time_point when);

}  // namespace vk
