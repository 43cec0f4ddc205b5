// The command-line mode: argument parsing, the banner and the exit statuses.
#pragma once

#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/pipeline.h"

namespace vk {

/// The parsed command line of one headless run: the run's settings as typed, and what only the command line has.
struct CliOptions {
    RunOptions run;                                 ///< the folder, output and other paths still as typed
    bool have_folder = false;                       ///< a folder was given (possibly empty, which is the current one)
    bool open_report = false;                       ///< open the page in a browser when done
    std::optional<std::string> imap_password_file;  ///< where the mailbox's password is kept
    std::vector<std::string_view> given;            ///< the options given, by name, each once
    /// Whether the option was given, even with an empty value (which `run` cannot tell from none).
    bool has(std::string_view name) const;
};

/// One option of the command line: the one place its name, its value's name, its help and its use are written.
struct OptionRow {
    std::string_view name;        ///< "--output"
    std::string_view short_name;  ///< "-h", or empty
    std::string_view value_name;  ///< "OUTPUT"; empty for a flag
    std::string_view help;        ///< the --help text, its lines as --help breaks them
    /// Puts the value in place; returns why it is refused (shown after "argument NAME: "), empty when taken.
    /// Null for --help and --version, which ask for something else than a run.
    std::string (*apply)(CliOptions& opts, const std::string& value);
};

/// Every option in the order of the usage line and of --help.
std::span<const OptionRow> option_table();

/// What parsing asks for instead of a run.
struct HelpRequested {};
struct VersionRequested {};
struct UsageError {
    std::string message;
};

using ParseResult = std::variant<CliOptions, HelpRequested, UsageError, VersionRequested>;

/// Parses arguments (without the program name) with the usual conventions: prefixes, "=" values, last value wins.
ParseResult parse_args(std::span<const std::string> args);

/// The help text, made from the table of options.
std::string help_text();

/// "VelmoraKIST X.Y.Z" and a line end, as --version prints it.
std::string version_text();

/// The one-line usage text, made from the table of options.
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
