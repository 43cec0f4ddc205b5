// Why a record failed DMARC, in words, and which failures a receiver let through for a reason of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ingest/record.h"

namespace vk {

/// Reason lines with their message counts.
using ReasonCounts = std::vector<std::pair<std::string, std::int64_t>>;

/// At most this many lines are kept per list; the rest are summed into one "Other reasons" line.
constexpr std::size_t MAX_REASON_LINES = 20;

/// Why a failing record failed: its SPF results, its DKIM results, then the receiver's overrides, one line each,
/// without repeats; nothing for a record that passed. Texts come from the report unescaped.
std::vector<std::string> fail_reasons(const ReportRecord& r);

/// Whether a failing record was delivered anyway because the receiver named forwarding, a trusted forwarder,
/// a mailing list or its local policy: failures that enforcement usually does not hit.
bool let_through(const ReportRecord& r);

/// Largest count first (a stable sort, so ties keep first-occurrence order), then every line past
/// MAX_REASON_LINES - 1 summed into a last "Other reasons" line.
void rank_reasons(ReasonCounts& reasons);

}  // namespace vk
