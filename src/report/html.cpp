#include "report/html.h"

#include "analysis/summary.h"
#include "report/assets.h"
#include "report/fill.h"
#include "report/fragments.h"
#include "report/page.h"
#include "report/write.h"

namespace vk {

void build_html(const RunResults& run, const std::filesystem::path& output_path, bool self_contained) {
    const PageValues values =
        page_values(run, build_summary(run.agg, run.domain, run.sender_groups, run.undated_reports), self_contained);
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
