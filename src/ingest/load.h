// Finding, opening and loading the report files of a folder.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/record.h"

namespace vk {

/// The records of a folder after filtering, and how many report files were found.
struct LoadResult {
    std::vector<ReportRecord> records;
    std::size_t file_count = 0;
};

/// Records of one report file chosen by its suffix; failures become one line on `out` and no records.
std::vector<ReportRecord> load_file(const std::filesystem::path& path, std::ostream& out = std::cout);

/// Loads every report file under `folder` in path order and applies the domain filter.
/// Throws NoReportFilesError when there is none, and RunCancelled before the next file once `cancel` is raised.
LoadResult load_folder(const std::filesystem::path& folder, const std::optional<std::string>& domain_filter,
                       std::ostream& out = std::cout, const std::atomic<bool>* cancel = nullptr);

}  // namespace vk
