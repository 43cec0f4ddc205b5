// Plain XML reports written for the tests that need many files: killed imports, racing importers.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vk::testing {

/// Writes `reports` plain XML reports of `records` records each under `dir`, in a few sub-folders.
inline void generate(const std::filesystem::path& dir, int reports, int records) {
    for (int i = 0; i < reports; ++i) {
        std::ostringstream x;
        const long begin = 1704067200L + 86400L * (i % 40);
        x << "<feedback><report_metadata><org_name>org" << i % 7 << ".example</org_name><report_id>r" << i
          << "</report_id><date_range><begin>" << begin << "</begin><end>" << begin + 86399
          << "</end></date_range></report_metadata><policy_published><domain>d" << i % 3
          << ".example</domain><p>none</p></policy_published>";
        for (int r = 0; r < records; ++r)
            x << "<record><row><source_ip>198.51.100." << (i * 7 + r) % 200 << "</source_ip><count>" << 1 + r
              << "</count><policy_evaluated><disposition>none</disposition><dkim>" << (r % 4 ? "pass" : "fail")
              << "</dkim><spf>fail</spf></policy_evaluated></row><identifiers><header_from>d" << i % 3
              << ".example</header_from></identifiers><auth_results><dkim><domain>d" << i % 3
              << ".example</domain><selector>s" << r % 4 << "</selector><result>" << (r % 4 ? "pass" : "fail")
              << "</result></dkim></auth_results></record>";
        x << "</feedback>";
        const std::filesystem::path sub = dir / ("part" + std::to_string(i % 4));
        std::filesystem::create_directories(sub);
        std::ofstream(sub / ("report" + std::to_string(1000 + i) + ".xml")) << x.str();
    }
}

}  // namespace vk::testing
