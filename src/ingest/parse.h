// Parsing one aggregate report document into records.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <iostream>
#include <ostream>
#include <string_view>
#include <vector>

#include "ingest/record.h"

namespace vk {

/// A report timestamp (seconds, or milliseconds above 9999999999) as a UTC time point; nullopt when unreadable.
std::optional<std::chrono::sys_seconds> normalise_ts(std::string_view ts);

/// Records of one report document; writes a parse-error line to `out` and returns none when it is malformed.
/// Throws std::runtime_error for a count that is not an integer. A negative count reads as 0; `negative_counts`,
/// when given, is raised by the number of records that had one.
std::vector<ReportRecord> parse_xml(std::string_view xml_bytes, std::string_view source_file = {},
                                    std::ostream& out = std::cout, std::size_t* negative_counts = nullptr);

}  // namespace vk
