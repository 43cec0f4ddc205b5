#include "report/html.h"

#include <chrono>

#include "analysis/summary.h"
#include "report/assets.h"
#include "report/fill.h"
#include "report/fragments.h"
#include "report/page.h"
#include "report/write.h"

namespace vk {

void build_html(std::span<const ReportRecord> records, const AggregateResult& agg, const GeoMap& geo,
                const RdnsMap& rdns, std::span<const SenderGroup> sender_groups, std::span<const Recommendation> recs,
                const DnsRecords& dns_records, std::string_view domain, std::size_t file_count,
                const std::filesystem::path& output_path, std::span<const DomainImpact> impact,
                bool self_contained) {
    const PageValues values =
        page_values(records.size(), agg, geo, rdns, sender_groups, recs, dns_records, domain, file_count,
                    build_summary(agg, domain, sender_groups), generated_text(std::chrono::system_clock::now()),
                    impact, self_contained);
    std::string page = fill_template(assets::page_html(), values, page_includes(self_contained));
#ifdef _WIN32
    // The page is written as a text file: Windows line ends there.
    std::string crlf;
    crlf.reserve(page.size() + page.size() / 32);
    for (char c : page) {
        if (c == '\n') crlf.push_back('\r');
        crlf.push_back(c);
    }
    page = std::move(crlf);
#endif
    write_file_atomic(output_path, page);
}

}  // namespace vk
