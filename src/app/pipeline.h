// The report pipeline: every stage in order, narrated through a LogCallback.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vk {

/// Colour role of a log line; `none` is the absent tag.
enum class LogTag { none, dim, accent, yellow, green, red };

/// Receives each pipeline line (ending in "\n") with its tag.
using LogCallback = std::function<void(const std::string& text, LogTag tag)>;

/// Turns the reports under `folder_str` into one report page at `output_str`.
/// Throws ReportError, NoReportFilesError, or whatever a stage or the callback throws.
void run_report(std::string_view folder_str, std::string_view output_str, const std::optional<std::string>& domain,
                bool no_geo, bool no_rdns, bool no_dns, const LogCallback& log_cb);

}  // namespace vk
