// The report pipeline: every stage in order, narrated through a LogCallback.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/changes.h"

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
    bool spf_all_senders = false;  ///< check live SPF for every envelope-from domain, not only the analysed one's
    std::vector<std::string> geo_db;    ///< local MaxMind DB files used instead of the online service
    bool no_cache = false;              ///< neither read nor write the lookup cache
    int cache_days = 30;                ///< reuse cached answers younger than this many days
    unsigned workers = 0;  ///< threads that read the report files; 0 is one per core (at most 4)
    bool self_contained = false;        ///< embed Chart.js in the page instead of loading it from the CDN
    std::string json_output = {};       ///< where to write the results as JSON, as typed; empty for none
    /// When set and raised, the run stops at its next step with RunCancelled.
    std::shared_ptr<const std::atomic<bool>> cancel{};
    std::string imap_url;                   ///< an IMAP mailbox read instead of the folder; empty: the folder
    std::string imap_password;              ///< the mailbox's password; never logged or shown
    std::optional<std::string> imap_since;  ///< YYYY-MM-DD: only messages of that day or later
    /// The history store (--store DEST, as typed): the sources' new reports are added to it, and the page is
    /// built from it over the period. Empty: no store, and the page is built from the sources alone.
    std::string store;
    std::optional<std::string> since;   ///< YYYY-MM-DD: the period starts that day (store only)
    std::optional<std::string> until;   ///< YYYY-MM-DD: the period ends that day (store only)
    std::optional<int> keep_days;       ///< remove stored reports that ended more than this many days ago
    /// Where the stages write their own lines (files, duplicates, lookups, waits); standard output when null.
    std::ostream* console = nullptr;
    /// Tell what changed since last time (page, console, JSON); the outputs below turn it on too.
    bool track_changes = false;
    int drop_points = ChangeThresholds{}.drop_points;  ///< a pass rate this many points lower is a fall
    std::string webhook_url = {};        ///< POST the changes there after the page is written; empty for none
    std::string metrics_output = {};     ///< where to write the Prometheus metrics, as typed; empty for none
    std::string pages_dir = {};  ///< where to write an index and one page per published domain, as typed; empty: none
    /// Told the changes once everything is written, when the run looked for them (the window lists them).
    std::function<void(const std::vector<Change>&)> on_changes{};
};

/// One thing wrong with a run's settings. The command line, the window and the pipeline each word it their own way,
/// so the check exists once and its texts stay those each of them always printed.
struct OptionProblem {
    enum class Kind {
        needs_store,         ///< --since, --until or --keep-days without a store
        store_password,      ///< a store URL holding a password; `why` says where it goes instead
        not_a_day,           ///< `value` of `option` is no YYYY-MM-DD day
        imap_password,       ///< a mailbox URL holding a password
        imap_url,            ///< not a mailbox URL; `why` says what is wrong with it
        needs_imap,          ///< --imap-since without a mailbox
        period_order,        ///< the --until day before the --since day
        negative_keep_days,  ///< --keep-days below 0
        webhook_url,         ///< not an http:// or https:// URL
    };
    Kind kind;
    std::string_view option;  ///< the option's name on the command line, e.g. "--since"
    std::string value;        ///< the value as given
    std::string why = {};
};

/// Every problem of `opts`, in the order the command line reports them; only the settings are read, no file.
std::vector<OptionProblem> validate(const RunOptions& opts);

/// The first of `problems` of one of `kinds`, or null.
const OptionProblem* first_problem(const std::vector<OptionProblem>& problems,
                                   std::initializer_list<OptionProblem::Kind> kinds);

/// What a finished run found beyond its files.
struct RunOutcome {
    bool tracked_changes = false;  ///< whether changes were looked for at all
    std::vector<Change> changes;
    /// The run's figures, freed with the last copy of this pointer.
    std::shared_ptr<const void> results;
};

/// Turns the reports of `opts.folder` (or the mailbox, or the store) into one report page at `opts.output`.
/// Throws ReportError, NoReportFilesError, RunCancelled, or whatever a stage or the callback throws.
RunOutcome run_report(const RunOptions& opts, const LogCallback& log_cb);

}  // namespace vk
