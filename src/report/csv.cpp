/*
 * Builds a CSV text with a fixed header and one CRLF-ended line for each row that ip_rows returns.
 * Text cells pass through formula defusing and quoting, while numbers are written as plain digits.
 * The two lambdas end their cell with a comma, so the last cell of a row is appended directly. The
 * calls in the loop must follow the header's column order, as nothing else ties a value to its
 * column.
 */
#include "report/csv.h"

#include <string_view>
#include <vector>

#include "common/format.h"
#include "report/lookup.h"

namespace vk {

namespace {

// Anyone can mail a report to a domain's reporting address, so these texts are attacker-controlled; a leading quote
// stops a spreadsheet from reading them as a formula.
bool starts_formula(std::string_view s) {
    if (s.empty()) return false;
    switch (s.front()) {
        case '=':
        case '+':
        case '-':
        case '@':
        case '\t':
        case '\r': return true;
        default: return false;
    }
}

void append_text_field(std::string& out, std::string_view s) {
    // Declared outside the branch because s may view it until the function returns.
    std::string defused;
    if (starts_formula(s)) {
        defused = "'";
        defused += s;
        s = defused;
    }
    // Tested after the apostrophe is added, so both steps can apply: =A1,"x" is written as
    // "'=A1,""x""".
    if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += s;
        return;
    }
    out.push_back('"');
    for (char c : s) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
}

// Texts joined by `sep`; the items are strings or views.
template <class Texts>
std::string join(const Texts& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += sep;
        out += items[i];
    }
    return out;
}

// Takes the first and last entries as the ends of the range, so the dates must arrive in ascending
// order. A single date stands alone, without a dash.
std::string date_range(const std::vector<std::string_view>& dates) {
    if (dates.empty()) return "";
    if (dates.size() == 1) return std::string(dates.front());
    return std::string(dates.front()) + "\u2013" + std::string(dates.back());
}

}  // namespace

std::string build_csv_data(const AggregateResult& agg, const GeoMap& geo, const RdnsMap& rdns,
                           std::span<const SenderGroup> sender_groups) {
    std::string out =
        "sender_name,sender_category,source_ip,rdns,geo_country,geo_city,geo_isp,published_domain,reporting_org,"
        "date_range,count,dmarc_pass,dmarc_fail,pass_pct,spf_aligned,dkim_aligned,disposition,flags\r\n";
    auto text = [&out](std::string_view v) {
        append_text_field(out, v);
        out.push_back(',');
    };
    // Bypasses the formula check, so a negative number would keep its bare minus sign and still
    // read as a number.
    auto number = [&out](std::int64_t v) {
        out += std::to_string(v);
        out.push_back(',');
    };
    for (const IpRow& row : ip_rows(agg, geo, rdns, sender_groups, IpOrder::most_messages)) {
        const IpStats& s = row.stats;
        // Collects only the names, leaving out their counts; the views stay valid because row
        // outlives the join.
        std::vector<std::string_view> dispositions;
        dispositions.reserve(s.dispositions.size());
        for (const auto& [disposition, count] : s.dispositions) dispositions.push_back(disposition);

        text(row.sender);
        text(row.category);
        text(row.ip);
        text(row.host);
        text(row.geo.country);
        text(row.geo.city);
        text(shown_isp(row.geo));
        text(join(s.domains, "|"));
        text(join(s.orgs, "|"));
        text(date_range(s.dates));
        number(s.count);
        number(s.pass);
        number(s.fail);
        number(row.pass_pct);
        number(s.spf_aligned);
        number(s.dkim_aligned);
        text(join(dispositions, "|"));
        append_text_field(out, join(s.flags, "|"));
        out += "\r\n";
    }
    return out;
}

}  // namespace vk
