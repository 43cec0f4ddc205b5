#include "report/page.h"

#include <algorithm>
#include <string>

#include "common/escape.h"
#include "common/format.h"
#include "common/json.h"
#include "report/csv.h"
#include "report/fragments.h"

namespace vk {

PageValues page_values(std::size_t record_count, const AggregateResult& agg, const GeoMap& geo, const RdnsMap& rdns,
                       std::span<const SenderGroup> sender_groups, std::span<const Recommendation> recs,
                       const DnsRecords& dns_records, std::string_view domain, std::size_t file_count,
                       std::string_view summary, std::string_view generated) {
    const Totals& t = agg.totals;
    const auto suspicious = std::count_if(agg.by_ip.begin(), agg.by_ip.end(),
                                          [](const auto& entry) { return !entry.second.flags.empty(); });
    return {
        {"domain", html_escape(domain)},
        {"generated", std::string(generated)},
        {"file_count", std::to_string(file_count)},
        {"record_count", std::to_string(record_count)},
        {"summary", std::string(summary)},
        {"total_messages", group_thousands(t.messages)},
        {"total_pass", group_thousands(t.pass)},
        {"total_fail", group_thousands(t.fail)},
        {"total_spf_aln", group_thousands(t.spf_aligned)},
        {"total_dkim_aln", group_thousands(t.dkim_aligned)},
        {"unique_ips", std::to_string(agg.by_ip.size())},
        {"sender_count", std::to_string(sender_groups.size())},
        {"suspicious_ips", std::to_string(suspicious)},
        {"sender_intro", sender_intro(domain)},
        {"sender_cards", sender_cards(sender_groups)},
        {"journey_html", journey_html(dns_records, agg)},
        {"dns_html", dns_html(dns_records)},
        {"rec_cards", rec_cards(recs)},
        {"chart_data_json", json_string(chart_data_json(agg))},
        {"ip_data_json", json_string(ip_data_json(agg, geo, rdns, sender_groups))},
        {"csv_data", json_string(build_csv_data(agg, geo, rdns, sender_groups))},
    };
}

}  // namespace vk
