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

/// The settings of one run, as the command line or the window gave them.
struct RunOptions {
    std::string folder;                 ///< the reports folder as typed ("~" and relative paths allowed)
    std::string output;                 ///< the page's path as typed
    std::optional<std::string> domain;  ///< the domain filter; empty or absent means all domains
    bool no_geo = false;
    bool no_rdns = false;
    bool no_dns = false;
    unsigned workers = 0;  ///< threads that read the report files; 0 is one per core (at most 4)
    std::string imap_url;                   ///< an IMAP mailbox read instead of the folder; empty: the folder
    std::string imap_password;              ///< the mailbox's password; never logged or shown
    std::optional<std::string> imap_since;  ///< YYYY-MM-DD: only messages of that day or later
};

/// Turns the reports of `opts.folder` into one report page at `opts.output`.
/// Throws ReportError, NoReportFilesError, or whatever a stage or the callback throws.
void run_report(const RunOptions& opts, const LogCallback& log_cb);

}  // namespace vk
