// Report folders with a history for the changes since last time: days of reports dated back from today.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vk::testing {

inline constexpr std::int64_t DAY = 86400;

struct Row {
    std::string ip;
    int count;
    bool pass;
};

/// One XML report of `org` for example.com beginning at `begin` (a Unix time), published policy `p`.
inline void write_report(const std::filesystem::path& folder, const std::string& org, std::int64_t begin,
                         const std::string& p, const std::vector<Row>& rows) {
    std::string xml = "<?xml version=\"1.0\"?>\n<feedback><report_metadata><org_name>" + org +
                      "</org_name><email>r@" + org + "</email><report_id>" + org + "-" + std::to_string(begin) +
                      "</report_id><date_range><begin>" + std::to_string(begin) + "</begin><end>" +
                      std::to_string(begin + DAY - 1) +
                      "</end></date_range></report_metadata><policy_published><domain>example.com</domain><p>" + p +
                      "</p><pct>100</pct></policy_published>";
    for (const Row& r : rows) {
        const char* result = r.pass ? "pass" : "fail";
        xml += "<record><row><source_ip>" + r.ip + "</source_ip><count>" + std::to_string(r.count) +
               "</count><policy_evaluated><disposition>none</disposition><dkim>" + result + "</dkim><spf>" + result +
               "</spf></policy_evaluated></row><identifiers><header_from>example.com</header_from></identifiers>"
               "<auth_results><dkim><domain>example.com</domain><result>" + result +
               "</result></dkim><spf><domain>example.com</domain><result>" + result +
               "</result></spf></auth_results></record>";
    }
    xml += "</feedback>\n";
    std::ofstream(folder / (org + "!example.com!" + std::to_string(begin) + ".xml")) << xml;
}

// Forty days of one reporter and one sender, all passing under p=none; then, in the last days, a new failing
// sender (the pass rate falls), p=quarantine, and a second reporter that went quiet four days ago.
inline void write_history(const std::filesystem::path& folder) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::int64_t today = now / DAY * DAY;
    for (int back = 1; back <= 40; ++back) {
        std::vector<Row> rows{{"192.0.2.1", 20, true}};
        if (back <= 2) rows.push_back({"198.51.100.7", 30, false});
        write_report(folder, "google.com", today - back * DAY, back <= 3 ? "quarantine" : "none", rows);
    }
    for (int back = 4; back <= 6; ++back) write_report(folder, "yahoo.com", today - back * DAY, "none", {{"192.0.2.1", 1, true}});
}

}  // namespace vk::testing
