// Parsing one aggregate report document into records.
#pragma once

#include <chrono>
#include <cstddef>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "ingest/containers.h"
#include "ingest/record.h"

namespace vk {

/// Most records read from one report: real reports hold thousands at most, and each costs a few hundred bytes
/// until its file is done.
inline constexpr std::size_t MAX_REPORT_RECORDS = 250000;

// Longest text kept of each field of a report. Report-level texts are copied into every stored row of their
// report, so a text past its limit fails its file, with an error that names the field and the limit.

/// Longest domain (policy, header_from, envelope_from, auth results): a DNS name has 253 bytes at most.
inline constexpr std::size_t MAX_DOMAIN_BYTES = 255;
/// Longest DKIM selector: a DNS name too.
inline constexpr std::size_t MAX_SELECTOR_BYTES = 255;
/// Longest report id.
inline constexpr std::size_t MAX_REPORT_ID_BYTES = 1024;
/// Longest name of the reporting organisation.
inline constexpr std::size_t MAX_ORG_BYTES = 1024;
/// Longest contact e-mail address: a local part of 64 bytes, "@", a domain of 255.
inline constexpr std::size_t MAX_EMAIL_BYTES = 320;
/// Longest of every other text kept: reason comments and types, source IPs, counts, times, policy and result words.
inline constexpr std::size_t MAX_TEXT_BYTES = 4096;

/// A report document being parsed piece by piece, so that it is never held whole.
struct ReportParse;

/// Frees a ReportParse, giving back the memory its records claimed unless they were taken.
struct ReportParseFree {
    void operator()(ReportParse* p) const;
};
using ReportParsePtr = std::unique_ptr<ReportParse, ReportParseFree>;

/// Starts parsing one document labelled `source_file`; the memory of its records is taken from `claim` when given.
ReportParsePtr start_report(std::string_view source_file, BudgetClaim* claim = nullptr);

/// Feeds the document's next piece. Returns false once the document is known to be malformed, when no more pieces
/// are needed. Throws ContainerError for a report of more than MAX_REPORT_RECORDS records, a text past its limit
/// or past the budget.
bool parse_piece(ReportParse& parse, std::string_view piece);

/// Ends the document and returns its records, exactly as parse_xml would over the pieces joined.
std::vector<ReportRecord> finish_report(ReportParse& parse, std::ostream& out = std::cout,
                                        std::size_t* negative_counts = nullptr);

/// A report timestamp (seconds, or milliseconds above 9999999999) as a UTC time point; nullopt when unreadable.
std::optional<std::chrono::sys_seconds> normalise_ts(std::string_view ts);

/// Records of one report document; writes a parse-error line to `out` and returns none when it is malformed.
/// Throws std::runtime_error for a count that is not an integer, and ContainerError for a report of more than
/// MAX_REPORT_RECORDS records. A negative count reads as 0; `negative_counts`, when given, is raised by the number
/// of records that had one.
std::vector<ReportRecord> parse_xml(std::string_view xml_bytes, std::string_view source_file = {},
                                    std::ostream& out = std::cout, std::size_t* negative_counts = nullptr);

}  // namespace vk
