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
    // Each value is moved in: a braced list would copy every one, and the IP rows alone can be most of the page.
    PageValues v;
    v.emplace("domain", html_escape(domain));
    v.emplace("generated", std::string(generated));
    v.emplace("file_count", std::to_string(file_count));
    v.emplace("record_count", std::to_string(record_count));
    v.emplace("summary", std::string(summary));
    v.emplace("total_messages", group_thousands(t.messages));
    v.emplace("total_pass", group_thousands(t.pass));
    v.emplace("total_fail", group_thousands(t.fail));
    v.emplace("total_spf_aln", group_thousands(t.spf_aligned));
    v.emplace("total_dkim_aln", group_thousands(t.dkim_aligned));
    v.emplace("unique_ips", std::to_string(agg.by_ip.size()));
    v.emplace("sender_count", std::to_string(sender_groups.size()));
    v.emplace("suspicious_ips", std::to_string(suspicious));
    v.emplace("sender_intro", sender_intro(domain));
    v.emplace("sender_cards", sender_cards(sender_groups));
    v.emplace("table_rows", table_rows(agg, geo, rdns, sender_groups));
    v.emplace("journey_html", journey_html(dns_records, agg));
    v.emplace("dns_html", dns_html(dns_records));
    v.emplace("rec_cards", rec_cards(recs));
    v.emplace("chart_data_json", chart_data_json(agg));
    v.emplace("csv_data", json_string(build_csv_data(agg, geo, rdns, sender_groups)));
    return v;
}

}  // namespace vk
