/*
 * Gathers everything the page template shows for one run, as named values ready to be put in
 * place. Plain figures are formatted here, while cards, tables and embedded data come from the
 * fragment and CSV builders. The two largest values, the IP data and the CSV text, are built at
 * the same time on two threads that only read the run. The script helpers supply the chart
 * library, either as a link or as inline text made fit for a script element.
 */
#include "report/page.h"

#include <algorithm>
#include <future>
#include <string>

#include "common/escape.h"
#include "common/format.h"
#include "common/json.h"
#include "common/text.h"
#include "report/assets.h"
#include "report/changes_out.h"
#include "report/csv.h"
#include "report/fragments.h"

namespace vk {

PageValues page_values(const RunResults& run, std::string_view summary, bool self_contained) {
    const AggregateResult& agg = run.agg;
    const std::string_view domain = run.domain;
    const std::span<const SenderGroup> sender_groups = run.sender_groups;
    // One shared empty record stands in when the run has no DNS results, so the builders below can
    // take a reference and need no null case.
    static const DnsRecords no_dns;
    const DnsRecords& dns_records = run.dns_records ? *run.dns_records : no_dns;
    const Totals& t = agg.totals;
    // Counts IPs, not flags: an IP with three flags adds 1.
    const auto suspicious = std::count_if(agg.by_ip.begin(), agg.by_ip.end(),
                                          [](const auto& entry) { return !entry.second.flags.empty(); });
    // Each value is moved in: a braced list would copy every one, and the IP data alone can be much of the page.
    PageValues v;
    v.emplace("domain", html_escape(domain));
    v.emplace("generated", std::string(run.generated));
    v.emplace("file_count", std::to_string(run.file_count));
    v.emplace("record_count", std::to_string(run.record_count));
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
    v.emplace("journey_html", journey_html(dns_records, agg));
    v.emplace("dns_html", dns_html(dns_records));
    v.emplace("rec_cards", rec_cards(run.recs));
    v.emplace("chart_data_json", json_string(chart_data_json(agg)));
    // The CSV export is made on a second core meanwhile: with the IP data it is most of a large page's work.
    auto csv = std::async(std::launch::async,
                          [&] { return json_string(build_csv_data(agg, run.geo, run.rdns, sender_groups)); });
    v.emplace("ip_data_json", json_string(ip_data_json(agg, run.geo, run.rdns, sender_groups)));
    // Waits for the task and rethrows here whatever it threw.
    v.emplace("csv_data", csv.get());
    v.emplace("impact_html", impact_cards(run.impact));
    v.emplace("chart_script", chart_script(self_contained));
    // Without changes the value is still set, as empty text, so the placeholder has something to
    // be filled with.
    v.emplace("changes_html", run.changes ? changes_html(*run.changes) : std::string());
    return v;
}

std::string chart_script(bool self_contained) {
    // The browser refuses a script whose hash differs, so the version in the link and the hash
    // must change together.
    if (!self_contained)
        return "<script src=\"https://cdn.jsdelivr.net/npm/chart.js@4.4.1/dist/chart.umd.js\" integrity=\"" VK_CHARTJS_SRI
               "\" crossorigin=\"anonymous\"></script>";
    return "<script>\n" + inline_script_text(assets::chart_umd_js()) + "\n</script>";
}

std::string inline_script_text(std::string_view js) {
    std::string out;
    out.reserve(js.size());
    for (std::size_t i = 0; i < js.size(); ++i) {
        out.push_back(js[i]);
        if (js[i] != '<') continue;
        // A "<" at the very end is fine: substr at the text's length gives an empty view.
        const std::string_view rest = js.substr(i + 1);
        if (rest.starts_with("!--")) {
            out.push_back('\\');
            continue;
        }
        static constexpr std::string_view close = "/script";
        if (rest.size() < close.size()) continue;
        // The backslash lands between "<" and "/", and the script's own letter case is kept:
        // "</SCRIPT" becomes "<\/SCRIPT".
        if (lower_ascii(rest.substr(0, close.size())) == close) out.push_back('\\');
    }
    return out;
}

}  // namespace vk
