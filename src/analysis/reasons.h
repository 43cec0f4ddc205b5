// Why a record failed DMARC, in words, and which failures a receiver let through for a reason of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/record.h"

namespace vk {

/// Reason lines with their message counts.
using ReasonCounts = std::vector<std::pair<std::string, std::int64_t>>;

/// At most this many lines of a list are shown; the rest are summed into one "Other reasons" line.
constexpr std::size_t MAX_REASON_LINES = 20;

/// Why a failing record failed: its SPF results, its DKIM results, then the receiver's overrides, one line each,
/// without repeats; nothing for a record that passed. Texts come from the report unescaped.
std::vector<std::string> fail_reasons(const ReportRecord& r);

/// Whether a failing record was delivered anyway because the receiver named forwarding, a trusted forwarder,
/// a mailing list or its local policy (in any letter case): failures that enforcement usually does not hit.
bool let_through(const ReportRecord& r);

/// Largest count first (a stable sort, so ties keep first-occurrence order). Lists stay whole, so that lists
/// merged later (an IP's into its sender's) rank every line by its full count.
void rank_reasons(ReasonCounts& reasons);

/// The line that sums the reasons past the shown ones.
constexpr std::string_view OTHER_REASONS = "Other reasons";

/// How a ranked list is shown: `lines` (views of the list), then an OTHER_REASONS line of `other_count` when
/// `other` is set.
struct ShownReasons {
    std::span<const std::pair<std::string, std::int64_t>> lines;
    bool other = false;
    std::int64_t other_count = 0;
};

/// All lines of a ranked list when there are at most MAX_REASON_LINES, else the first MAX_REASON_LINES - 1 and an
/// OTHER_REASONS line summing the rest.
ShownReasons shown_reasons(const ReasonCounts& ranked);

}  // namespace vk
