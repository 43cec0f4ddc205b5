#include "report/html.h"

#include <chrono>

#include "analysis/summary.h"
#include "report/assets.h"
#include "report/fill.h"
#include "report/fragments.h"
#include "report/page.h"
#include "report/write.h"

namespace vk {

void build_html(std::size_t record_count, const AggregateResult& agg, const GeoMap& geo,
                const RdnsMap& rdns, std::span<const SenderGroup> sender_groups, std::span<const Recommendation> recs,
                const DnsRecords& dns_records, std::string_view domain, std::size_t file_count,
                const std::filesystem::path& output_path, std::span<const DomainImpact> impact,
                bool self_contained, const std::vector<Change>* changes) {
    const PageValues values =
        page_values(record_count, agg, geo, rdns, sender_groups, recs, dns_records, domain, file_count,
                    build_summary(agg, domain, sender_groups), generated_text(std::chrono::system_clock::now()),
                    impact, self_contained, changes);
    const PageValues includes = page_includes(self_contained);
    // The page goes to the file as it is filled: held whole, it would double the run's peak memory.
    write_file_atomic(output_path, [&](const std::function<void(std::string_view)>& write) {
#ifdef _WIN32
        // The page is written as a text file: Windows line ends there.
        fill_template_to(assets::page_html(), values, includes, [&write](std::string_view piece) {
            std::string crlf;
            crlf.reserve(piece.size() + piece.size() / 32);
            for (char c : piece) {
                if (c == '\n') crlf.push_back('\r');
                crlf.push_back(c);
            }
            write(crlf);
        });
#else
        fill_template_to(assets::page_html(), values, includes, write);
#endif
    });
}

}  // namespace vk
