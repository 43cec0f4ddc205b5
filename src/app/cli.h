// The command-line mode: argument parsing, the banner and the exit statuses.
#pragma once

#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vk {

/// The parsed command line of one headless run.
struct CliOptions {
    std::string folder;
    std::optional<std::string> output;
    std::optional<std::string> domain;
    bool no_geo = false;
    bool no_rdns = false;
    bool no_dns = false;
    bool spf_all_senders = false;
    bool open_report = false;
    std::vector<std::string> geo_db;
    bool no_cache = false;
    int cache_days = 30;
    bool self_contained = false;
    std::optional<std::string> json_output;
    std::optional<std::string> imap;                ///< imaps://USER@HOST[:PORT]/MAILBOX, in place of the folder
    std::optional<std::string> imap_password_file;  ///< where the mailbox's password is kept
    std::optional<std::string> imap_since;          ///< YYYY-MM-DD
    std::optional<std::string> store;               ///< the history store: an SQLite file path (or a URL)
    std::optional<std::string> since;               ///< YYYY-MM-DD: first day of the period (with a store)
    std::optional<std::string> until;               ///< YYYY-MM-DD: last day of the period (with a store)
    std::optional<int> keep_days;                   ///< remove stored reports ended more than N days ago
    int drop_points = 5;                            ///< a pass rate this many points lower is a change
    std::optional<std::string> webhook;             ///< where the changes are POSTed
    std::optional<std::string> metrics;             ///< where the Prometheus metrics file goes
    std::optional<std::string> pages_per_domain;    ///< the folder of the index and the per-domain pages
    bool alert_exit = false;                        ///< exit 3 when something changed
};

/// What parsing asks for instead of a run.
struct HelpRequested {};
struct VersionRequested {};
struct UsageError {
    std::string message;
};

using ParseResult = std::variant<CliOptions, HelpRequested, UsageError, VersionRequested>;

/// Parses arguments (without the program name) with the usual conventions: prefixes, "=" values, last value wins.
ParseResult parse_args(std::span<const std::string> args);

/// The generated help text.
std::string help_text();

/// "VelmoraKIST X.Y.Z" and a line end, as --version prints it.
std::string version_text();

/// The one-line usage text.
std::string usage_text();

/// Prints the help on standard output and returns 0; the entry's fallback when no window is built in.
int print_help_and_exit();

/// The exit status of a run that found changes under --alert-exit.
inline constexpr int EXIT_CHANGES = 3;

/// Runs one report from the process's arguments; returns the exit status (0, 1, 2, or 3 for changes found). With
/// `keep_results`, the run's figures are handed there instead of being freed.
int run_headless(int argc, char** argv, std::ostream& out = std::cout, std::ostream& err = std::cerr,
                 std::shared_ptr<const void>* keep_results = nullptr);

}  // namespace vk
