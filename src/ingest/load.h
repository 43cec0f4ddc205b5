// Finding, opening and loading the report files of a folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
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

/// How many report files were found, and how many records were handed on after filtering.
struct LoadCounts {
    std::size_t file_count = 0;
    std::size_t record_count = 0;
};

/// What one report file gave: its records and the console lines that loading it wrote.
struct FileLoad {
    std::vector<ReportRecord> records;
    std::string lines;
};

/// Receives the records of each file after the domain filter, in path order; it may move them away.
using RecordSink = std::function<void(std::vector<ReportRecord>& records)>;

/// Records of one report file chosen by its suffix, with its lines kept instead of written; never throws for
/// a bad file: its failure becomes one line and no records.
FileLoad load_file_lines(const std::filesystem::path& path);

/// Records of one report file chosen by its suffix; failures become one line on `out` and no records.
std::vector<ReportRecord> load_file(const std::filesystem::path& path, std::ostream& out = std::cout);

/// Loads every report file under `folder` in path order and hands each file's records, after the domain filter,
/// to `sink`. Files are read on `workers` threads (0: one per core, at most 4); lines and records come out in path
/// order, exactly as with one. Throws NoReportFilesError when there is no report file.
LoadCounts load_folder_each(const std::filesystem::path& folder, const std::optional<std::string>& domain_filter,
                            const RecordSink& sink, std::ostream& out = std::cout, unsigned workers = 0);

/// Loads every report file under `folder` in path order, applies the domain filter and keeps every record.
/// Throws NoReportFilesError when there is none.
LoadResult load_folder(const std::filesystem::path& folder, const std::optional<std::string>& domain_filter,
                       std::ostream& out = std::cout, unsigned workers = 0);

}  // namespace vk
