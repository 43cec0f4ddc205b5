// Telling copies of one report apart from conflicting reports that share its key.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "ingest/record.h"

namespace vk {

/// The organisation part of a report's key: trimmed and case-folded (ASCII), so " Google.com" == "google.com".
std::string report_org_key(std::string_view reporting_org);

/// A digest (lower-case hex text) of a report's content: date range (date_begin, date_end), policy domain and every
/// record field the analysis reads, in record order; equal for a zip and a gzip of one report.
std::string report_digest(const ReportMeta& meta, std::span<const ReportRecord> records);

}  // namespace vk
