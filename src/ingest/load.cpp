#include "ingest/load.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <new>
#include <system_error>

#include "common/errors.h"
#include "common/format.h"
#include "ingest/containers.h"
#include "ingest/parse.h"
#include "ingest/report_files.h"
#include "common/text.h"

namespace vk {
namespace {

/// Every entry under `folder`, at any depth; links to folders are listed but not entered,
/// and folders that cannot be listed are passed over.
std::vector<std::filesystem::path> report_paths(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::vector<fs::path> found;
    std::vector<fs::path> pending{folder};
    while (!pending.empty()) {
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& p = it->path();
            if (report_kind(p.filename().string()) != ReportKind::none) found.push_back(p);
            std::error_code type_ec;
            if (it->symlink_status(type_ec).type() == fs::file_type::directory) pending.push_back(p);
        }
    }
    return found;
}

bool keep(const ReportRecord& r, std::string_view filter_lower) {
    return lower_text(r.published_domain).find(filter_lower) != std::string::npos ||
           lower_text(r.header_from).find(filter_lower) != std::string::npos;
}

}  // namespace

std::vector<ReportRecord> load_file(const std::filesystem::path& path, std::ostream& out) {
    // File names are bytes on Linux; records and console lines carry them as UTF-8 text.
    const std::string name = valid_utf8(path.filename().string());
    std::vector<ReportRecord> records;
    std::size_t negative = 0;
    try {
        switch (report_kind(path.filename().string())) {
            case ReportKind::xml:
                records = parse_xml(read_file(path), name, out, &negative);
                break;
            case ReportKind::gzip:
                records = parse_xml(gunzip_file(path), name, out, &negative);
                break;
            case ReportKind::zip:
                read_zip_xml_file(path, [&](std::string_view member, std::string_view content) {
                    std::vector<ReportRecord> part =
                        parse_xml(content, name + "::" + valid_utf8(member), out, &negative);
                    records.insert(records.end(), std::make_move_iterator(part.begin()),
                                   std::make_move_iterator(part.end()));
                });
                break;
            case ReportKind::none:
                break;
        }
    } catch (const std::bad_alloc&) {
        out << "    \u2717 Error reading " << console_safe(name) << ": out of memory\n";
        return {};
    } catch (const std::exception& e) {
        out << "    \u2717 Error reading " << console_safe(name) << ": " << console_safe(e.what()) << '\n';
        return {};
    }
    // One line for the whole file, after its members' own lines.
    if (negative > 0) out << "    \u26a0  negative count read as 0 (" << negative << " record(s))\n";
    return records;
}

LoadResult load_folder(const std::filesystem::path& folder, const std::optional<std::string>& domain_filter,
                       std::ostream& out, const std::atomic<bool>* cancel) {
    std::vector<std::filesystem::path> paths = report_paths(folder);
    if (paths.empty()) {
        const std::string msg = "No DMARC files found in " + console_safe(folder.string());
        out << msg << '\n';
        throw NoReportFilesError(msg);
    }
    std::sort(paths.begin(), paths.end(), path_less);
    out << "Found " << paths.size() << " file(s)\u2026\n";

    const bool filtering = domain_filter && !domain_filter->empty();
    const std::string filter_lower = filtering ? lower_text(*domain_filter) : std::string();
    LoadResult result;
    result.file_count = paths.size();
    for (const std::filesystem::path& p : paths) {
        if (cancel && cancel->load()) throw RunCancelled("Run cancelled");
        out << "  \u2192 " << console_safe(valid_utf8(p.filename().string())) << '\n';
        std::vector<ReportRecord> records = load_file(p, out);
        out << "     " << records.size() << " record(s)\n";
        // Filtering file by file keeps the order and never holds records that will be dropped.
        if (filtering) std::erase_if(records, [&](const ReportRecord& r) { return !keep(r, filter_lower); });
        if (result.records.empty()) {
            result.records = std::move(records);
        } else {
            // The list grows by doubling; the room it reserves stays untouched, so it costs address space only.
            result.records.insert(result.records.end(), std::make_move_iterator(records.begin()),
                                  std::make_move_iterator(records.end()));
        }
    }
    if (filtering)
        out << "\nFiltered to '" << console_safe(*domain_filter) << "': " << result.records.size() << " record(s)\n";
    return result;
}

}  // namespace vk
