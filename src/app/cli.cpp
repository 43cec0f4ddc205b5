/*
 * Turns the process's arguments into one report run and an exit status. One table of options
 * drives the parsing and the printed texts: parse_args finds the row a name belongs to and lets
 * its apply function store the value, while usage_text and help_text print from the same rows.
 * run_headless first offers the arguments to run_spf_check, then parses them, resolves the folder
 * and the output path, fetches the mailbox's password and calls run_report. A refused command line
 * ends in status 2, a failed run in 1, and changes found under --alert-exit in 3. The parsed
 * options live in one local object that each step fills further, so the order of these steps
 * matters.
 */
#include "app/cli.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string_view>
#include <vector>

#include "app/pipeline.h"
#include "app/platform.h"
#include "app/spf_check.h"
#include "app/version.h"
#include "common/errors.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/url_secrets.h"
#include "enrich/webhook.h"
#include "ingest/imap.h"

namespace vk {

namespace {

// A whole number of at most `digits` digits from `low` to `high`, or nothing.
std::optional<int> whole_number(const std::string& value, std::size_t digits, int low, int high) {
    // The length is tested before stoi runs, so a long row of digits is refused here instead of
    // making stoi throw. The callers allow at most 6 digits, which fits an int. Signs, spaces and
    // points fail the digit test. Leading zeros count towards the length: with a limit of 4,
    // "0030" gives 30 and "00030" is refused.
    if (value.empty() || value.size() > digits || value.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const int n = std::stoi(value);
    // Both ends are allowed: with 0 to 3650, the value 3650 is taken and 3651 is refused.
    if (n < low || n > high) return std::nullopt;
    return n;
}

// Builds the reason an apply function returns. parse_args puts the option's name before it, so
// "abc" for --cache-days ends up as: argument --cache-days: invalid value: 'abc' (a whole number
// of days, 0 to 3650).
std::string invalid(const std::string& value, std::string_view what) {
    return "invalid value: '" + value + "' (" + std::string(what) + ")";
}

// A flag's row: it sets its field and takes no value.
#define VK_FLAG(field) [](CliOptions& o, const std::string&) { o.field = true; return std::string(); }
// A text option's row: the last value wins.
#define VK_TEXT(field) [](CliOptions& o, const std::string& v) { o.field = v; return std::string(); }

// The order of the rows is the order of the usage line and of --help. A new row can also make a
// prefix ambiguous that was unique before, since match_option compares a prefix with the whole
// table. The lambdas capture nothing, which lets them turn into the plain function pointer that
// OptionRow holds.
constexpr std::array kOptions{
    OptionRow{"--help", "-h", "", "show this help message and exit", nullptr},
    OptionRow{"--version", "", "", "show program's version number and exit", nullptr},
    OptionRow{"--output", "", "OUTPUT", "Output HTML file path", VK_TEXT(run.output)},
    OptionRow{"--domain", "", "DOMAIN", "Filter to a specific domain", VK_TEXT(run.domain)},
    OptionRow{"--no-geo", "", "", "Disable IP geolocation", VK_FLAG(run.no_geo)},
    OptionRow{"--no-rdns", "", "", "Disable reverse DNS lookup", VK_FLAG(run.no_rdns)},
    OptionRow{"--no-dns", "", "", "Disable live DNS record check", VK_FLAG(run.no_dns)},
    OptionRow{"--open", "", "", "Open report in browser when done", VK_FLAG(open_report)},
    OptionRow{"--geo-db", "", "FILE",
              "Locate IPs with this MaxMind DB file (.mmdb) instead of the\n"
              "online service; repeat for a city and an ASN database",
              [](CliOptions& o, const std::string& v) {
                  // Appends where the text options overwrite, so each repeat of --geo-db adds one
                  // more file, in the order given.
                  o.run.geo_db.push_back(v);
                  return std::string();
              }},
    OptionRow{"--no-cache", "", "", "Neither use nor update the lookup cache", VK_FLAG(run.no_cache)},
    OptionRow{"--cache-days", "", "N", "Reuse cached lookups younger than N days (default 30)",
              [](CliOptions& o, const std::string& v) {
                  // 0 keeps the cache from answering anything.
                  const std::optional<int> n = whole_number(v, 4, 0, 3650);
                  if (!n) return invalid(v, "a whole number of days, 0 to 3650");
                  o.run.cache_days = *n;
                  return std::string();
              }},
    OptionRow{"--self-contained", "", "",
              "Embed Chart.js so the page needs no network and loads nothing from elsewhere",
              VK_FLAG(run.self_contained)},
    OptionRow{"--json", "", "FILE", "Also write the results as JSON (schema 1) to FILE", VK_TEXT(run.json_output)},
    OptionRow{"--imap", "", "URL",
              "Read the reports from an IMAP mailbox instead of a folder:\n"
              "imaps://USER@HOST[:PORT]/MAILBOX, or imap://... with STARTTLS\n"
              "(required); opened read-only. The password comes from\n"
              "VELMORAKIST_IMAP_PASSWORD or --imap-password-file",
              VK_TEXT(run.imap_url)},
    OptionRow{"--imap-password-file", "", "FILE", "File whose first line is the mailbox's password",
              VK_TEXT(imap_password_file)},
    OptionRow{"--imap-since", "", "YYYY-MM-DD", "Only messages of that day or later", VK_TEXT(run.imap_since)},
    OptionRow{"--store", "", "DEST",
              "Keep every report in a history store (an SQLite file, created on\n"
              "first use, or a postgresql:// or clickhouse:// URL): add the\n"
              "source's new reports, then build the page from the store.\n"
              "Without a folder or --imap, the page comes from the store alone",
              VK_TEXT(run.store)},
    OptionRow{"--since", "", "YYYY-MM-DD", "With --store: the page covers reports from that day on",
              VK_TEXT(run.since)},
    OptionRow{"--until", "", "YYYY-MM-DD", "With --store: the page covers reports up to that day",
              VK_TEXT(run.until)},
    OptionRow{"--keep-days", "", "N", "With --store: remove stored reports that ended more than N days ago",
              [](CliOptions& o, const std::string& v) {
                  // Six digits and the upper limit of 999999 amount to the same bound, so a longer
                  // number is refused by its length before it is converted.
                  const std::optional<int> n = whole_number(v, 6, 0, 999999);
                  if (!n) return invalid(v, "a whole number of days");
                  o.run.keep_days = *n;
                  return std::string();
              }},
    OptionRow{"--drop-points", "", "N",
              "A pass rate at least N points below the 28 days before counts as\n"
              "a change (default 5)",
              [](CliOptions& o, const std::string& v) {
                  // 0 is refused because a fall of at least 0 points would make an unchanged pass
                  // rate count as a change.
                  const std::optional<int> n = whole_number(v, 3, 1, 100);
                  if (!n) return invalid(v, "a whole number of percentage points, 1 to 100");
                  o.run.drop_points = *n;
                  return std::string();
              }},
    OptionRow{"--webhook", "", "URL",
              "POST what changed as JSON to URL after the page is written\n"
              "(nothing when nothing changed)",
              [](CliOptions& o, const std::string& v) {
                  // A hook's URL is its credential: its path or query is never repeated, nor its user part.
                  if (!valid_webhook_url(v)) {
                      // The colon is added only when something is left to show, so the message
                      // does not end in an empty ": ".
                      const std::string shown = console_safe(url_shown(v));
                      return "not an http:// or https:// URL" + (shown.empty() ? std::string() : ": " + shown);
                  }
                  // Tested after the URL's form, so url_password is asked only about text that
                  // valid_webhook_url has accepted. Either refusal returns before webhook_url is
                  // set.
                  if (url_password(v)) return "the URL must not hold a password (" + console_safe(url_shown(v)) + ")";
                  o.run.webhook_url = v;
                  return std::string();
              }},
    OptionRow{"--metrics", "", "FILE", "Also write per-domain figures for Prometheus (textfile collector)",
              VK_TEXT(run.metrics_output)},
    OptionRow{"--alert-exit", "", "", "Exit with status 3 when something changed", VK_FLAG(run.track_changes)},
    OptionRow{"--pages-per-domain", "", "DIR", "Also write DIR/index.html and one page per published domain",
              VK_TEXT(run.pages_dir)},
    OptionRow{"--spf-all-senders", "", "",
              "Check live SPF for every envelope-from domain, not only those of the\n"
              "domain analysed",
              VK_FLAG(run.spf_all_senders)},
};

#undef VK_FLAG
#undef VK_TEXT

// Goes by the name, because --help and --version both have a null apply and cannot be told apart
// by that.
bool is_help(const OptionRow& row) { return row.name == "--help"; }
// An empty value_name is what makes a row a flag; the parser, the usage line and the help text all
// decide by it.
bool takes_value(const OptionRow& row) { return !row.value_name.empty(); }

// An exact name wins; otherwise a prefix must name exactly one option.
std::variant<const OptionRow*, UsageError> match_option(std::string_view name, std::string_view whole_arg) {
    // The pointers lead into kOptions, which lives as long as the program, so a caller may keep
    // the one it gets back.
    std::vector<const OptionRow*> hits;
    for (const auto& o : kOptions) {
        // The exact test returns at once, whatever prefixes were collected before. "--imap"
        // therefore names that option although --imap-password-file and --imap-since begin with it
        // too.
        if (o.name == name) return &o;
        if (o.name.starts_with(name)) hits.push_back(&o);
    }
    // One hit settles a shortened name: "--js" fits --json alone.
    if (hits.size() == 1) return hits.front();
    if (hits.empty()) return UsageError{"unrecognized arguments: " + std::string(whole_arg)};
    // Several hits are listed in table order: "--o" gives "ambiguous option: --o could match
    // --output, --open".
    std::string msg = "ambiguous option: " + std::string(name) + " could match ";
    for (std::size_t i = 0; i < hits.size(); ++i) {
        if (i) msg += ", ";
        msg += hits[i]->name;
    }
    return UsageError{msg};
}

// argparse's rule: "-1" or "-.5" is a value or a positional, not an option, since no option looks like a number.
bool is_negative_number(std::string_view arg) {
    if (arg.size() < 2 || arg[0] != '-') return false;
    std::string_view rest = arg.substr(1);
    const std::size_t dot = rest.find('.');
    // Without a dot, find gives npos, and substr up to npos is the whole rest.
    const std::string_view whole = rest.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    // An empty piece passes as digits, which lets "-.5" through with nothing before its dot. The
    // fraction is tested for emptiness separately, so "-5." is no number and is treated as an
    // option.
    auto digits = [](std::string_view d) { return d.find_first_not_of("0123456789") == std::string_view::npos; };
    if (dot == std::string_view::npos) return digits(whole);
    return digits(whole) && !fraction.empty() && digits(fraction);
}

// A lone "-" is too short to be an option and counts as a value or the folder. parse_args asks
// this about the argument after an option as well: "--output -x" is refused for lack of a value,
// while "--output=-x" is taken because an inline value is not tested.
bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-' && !is_negative_number(arg); }

// "-h", "--help" or a prefix of it, wherever it stands before "--", wins over any usage error.
bool asks_for_help(std::span<const std::string> args) {
    // Looks at the arguments without regard to their roles, so "--output --help" asks for help
    // instead of complaining about a missing value.
    for (const std::string& arg : args) {
        if (arg == "--") return false;
        if (arg == "-h") return true;
        // An argument with '=' is passed over here. parse_args still answers "--help=x" with the
        // help, but only if it gets that far without a usage error.
        if (!arg.starts_with("--") || arg.find('=') != std::string::npos) continue;
        auto matched = match_option(arg, arg);
        if (auto* row = std::get_if<const OptionRow*>(&matched); row && is_help(**row)) return true;
    }
    return false;
}

// A password in a command line is seen by every user of the machine (ps) and kept in shell histories.
constexpr std::string_view kNoPasswordInUrl = "the URL must not hold a password";

// The usage error of the first problem the command line refuses, in the order it has always told them.
std::optional<UsageError> refusal(const CliOptions& opts) {
    using Kind = OptionProblem::Kind;
    // An empty --store or --imap is given all the same: the run's settings would read it as none.
    if (opts.has("--store") && opts.run.store.empty()) return UsageError{"argument --store: expected a file path or URL"};
    // validate knows only the run's settings. What was typed but left empty, and the password
    // file, are known to CliOptions alone, so those cases are handled around its result.
    const std::vector<OptionProblem> problems = validate(opts.run);
    const OptionProblem* p = first_problem(problems, {Kind::needs_store, Kind::store_password, Kind::not_a_day,
                                                      Kind::imap_password, Kind::imap_url, Kind::needs_imap});
    // Stays empty when there is no problem, because p must not be read then; the function returns
    // for a null p before arg is used.
    const std::string arg = p ? "argument " + std::string(p->option) + ": " : std::string();
    // An empty --imap looks like no mailbox to the run's settings, so a --imap-since beside it
    // would be told that it needs --imap. The empty URL is the real cause and is named instead,
    // unless a problem of another kind was found.
    if (opts.has("--imap") && opts.run.imap_url.empty() && (!p || p->kind == Kind::needs_imap)) {
        std::string why;
        // Parsed only for the wording it leaves in why, so an empty URL is explained by the
        // mailbox parser itself.
        parse_imap_url("", why);
        return UsageError{"argument --imap: " + why};
    }
    // The mailbox's password file is the command line's own; it follows the mailbox's checks.
    const bool lone_password_file = opts.imap_password_file && !opts.has("--imap");
    // A password file without --imap gets the same message as --imap-since without it. It is
    // looked at only when p is null, so a problem found by validate is told first.
    if ((p && p->kind == Kind::needs_imap) || (!p && lone_password_file))
        return UsageError{"--imap-password-file and --imap-since need --imap"};
    if (!p) return std::nullopt;
    switch (p->kind) {
        // No option name goes before this message, as it speaks for three options at once.
        case Kind::needs_store: return UsageError{"--since, --until and --keep-days need --store"};
        case Kind::not_a_day: return UsageError{arg + "not a day in the form YYYY-MM-DD: " + p->value};
        case Kind::imap_password:
            return UsageError{arg + std::string(kNoPasswordInUrl) +
                              "; give it in VELMORAKIST_IMAP_PASSWORD or --imap-password-file"};
        default: return UsageError{arg + p->why};  // a store URL's password, a mailbox URL that is none
    }
}

// Local time down to the minute, as eight digits of date, an underscore and four digits of time:
// 13 characters, well inside the buffer. Two calls in the same minute give the same stamp.
// localtime_r fills the caller's tm instead of one shared by the process.
std::string local_stamp() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M", &tm);
    return buf;
}

}  // namespace

std::span<const OptionRow> option_table() { return kOptions; }

// Expects the full name. parse_args records the row's name and not what was typed, so "--js" is
// found here as "--json".
bool CliOptions::has(std::string_view name) const { return std::find(given.begin(), given.end(), name) != given.end(); }

// Walks the arguments once from left to right and returns at the first usage error. Checks that
// involve several options wait until the loop is over, because options may come in any order.
ParseResult parse_args(std::span<const std::string> args) {
    if (asks_for_help(args)) return HelpRequested{};
    CliOptions opts;
    bool only_positionals = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Whatever is not shaped like an option is the folder, an empty argument included.
        // have_folder records that it was given, which run.folder cannot show when it is empty. A
        // second one is an error.
        if (only_positionals || !looks_like_option(arg)) {
            if (opts.have_folder) return UsageError{"unrecognized arguments: " + arg};
            opts.run.folder = arg;
            opts.have_folder = true;
            continue;
        }
        // Ends the options for good: from here on even "-x" or another "--" is taken as the
        // folder.
        if (arg == "--") {
            only_positionals = true;
            continue;
        }
        if (arg == "-h") return HelpRequested{};
        // "-h" is the one short name there is, so other arguments with a single dash end here.
        if (!arg.starts_with("--")) return UsageError{"unrecognized arguments: " + arg};

        std::string_view name = arg;
        std::optional<std::string> inline_value;
        // Splits at the first '=' only, so "--output=a=b.html" gives the value "a=b.html". name
        // stays a view into the argument, which outlives this pass of the loop.
        if (auto eq = arg.find('='); eq != std::string::npos) {
            name = std::string_view(arg).substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        // The whole argument goes along for the message: an unknown "--foo=1" is reported as typed
        // and not just as "--foo".
        auto matched = match_option(name, arg);
        if (auto* err = std::get_if<UsageError>(&matched)) return *err;
        const OptionRow& row = *std::get<const OptionRow*>(matched);

        if (is_help(row)) return HelpRequested{};
        // inline_value is set even when nothing follows the '=', so "--open=" is refused like
        // "--open=yes".
        if (!takes_value(row) && inline_value)
            return UsageError{"argument " + std::string(row.name) + ": ignored explicit argument '" + *inline_value +
                              "'"};
        // --help has returned above, so a null apply means --version here. It takes effect where
        // it stands: a usage error before it wins, and one after it is not reached.
        if (!row.apply) return VersionRequested{};
        std::string value;
        if (takes_value(row)) {
            if (inline_value) {
                value = *inline_value;
            } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
                // Advancing i consumes the value; otherwise the next pass would read it again as
                // the folder.
                value = args[++i];
            } else {
                return UsageError{"argument " + std::string(row.name) + ": expected one argument"};
            }
        }
        // A flag's apply is called with an empty value, which it ignores. A refusal returns before
        // the name is recorded as given.
        if (std::string why = row.apply(opts, value); !why.empty())
            return UsageError{"argument " + std::string(row.name) + ": " + why};
        // The stored view points at the table's own text, so it stays valid after the arguments
        // are gone. A repeated option is recorded once.
        if (!opts.has(row.name)) opts.given.push_back(row.name);
    }
    // At most one source: a folder or a mailbox; none only with a store, whose page then comes from it alone.
    if (opts.has("--imap") && opts.have_folder) return UsageError{"give a folder or --imap, not both"};
    // Goes by what was given and not by its content, so an empty --imap or --store gets past this
    // test and is explained by refusal instead.
    if (!opts.have_folder && !opts.has("--imap") && !opts.has("--store"))
        return UsageError{"the following arguments are required: folder"};
    // Comes last because it needs the finished options: --since may stand before the --store it
    // depends on.
    if (auto refused = refusal(opts)) return *refused;
    return opts;
}

// How the usage line names an option: its short name if it has one, else its name and its value's.
std::string invocation(const OptionRow& row) {
    if (!row.short_name.empty()) return std::string(row.short_name);
    std::string text(row.name);
    if (takes_value(row)) text.append(" ").append(row.value_name);
    return text;
}

// The result is one unwrapped line that begins with the brackets for -h and ends with the folder.
// run_headless also prints it above each usage error.
std::string usage_text() {
    std::string text = "usage: VelmoraKIST";
    for (const OptionRow& row : kOptions) {
        if (!row.apply && row.short_name.empty()) continue;  // --version is left out, as argparse leaves it
        text.append(" [").append(invocation(row)).append("]");
    }
    return text + " [folder]\n";
}

std::string help_text() {
    // argparse's layout: the help starts in column 19, or on the next line when the option leaves it no room.
    constexpr std::size_t help_column = 19;
    // Continued lines start with this, so they line up with the help beside a short option.
    const std::string indent(help_column, ' ');
    std::string text = usage_text() +
                       "\n"
                       "VelmoraKIST \u2014 DMARC Report Parser. Run without arguments to open the GUI.\n"
                       "\n"
                       "positional arguments:\n"
                       "  folder           Path to folder containing DMARC report files\n"
                       "\n"
                       "options:\n";
    for (const OptionRow& row : kOptions) {
        std::string shown = "  ";
        if (!row.short_name.empty()) shown.append(row.short_name).append(", ");
        shown.append(row.name);
        if (takes_value(row)) shown.append(" ").append(row.value_name);
        // At least two spaces must separate the option from its help. "  --output OUTPUT" has 17
        // characters, just fits and is padded to 19; "  --self-contained" has 18, so its help
        // moves to the next line.
        if (shown.size() + 2 <= help_column)
            shown.resize(help_column, ' ');
        else
            shown.append("\n").append(indent);
        std::string_view help = row.help;
        // Copies the help up to and including each line end and adds the indent after it. What
        // remains after the last line end is appended below the loop.
        for (std::size_t nl; (nl = help.find('\n')) != std::string_view::npos; help.remove_prefix(nl + 1))
            shown.append(help.substr(0, nl + 1)).append(indent);
        text.append(shown).append(help).append("\n");
    }
    // The SPF check is a command of its own, read before the options above.
    return text +
           "\n"
           "  --spf-check IP SENDER [--helo NAME]\n"
           "                   Evaluate SENDER's live SPF record for mail from IP (RFC 7208) and print\n"
           "                   the result, the path that decided it and the DNS lookups it took; an\n"
           "                   empty SENDER means postmaster@NAME. Nothing else runs\n";
}

std::string version_text() {
    return std::string("VelmoraKIST ") + PROGRAM_VERSION + "\n";
}

// Despite its name it does not end the process: it returns 0 and leaves the exit to its caller.
int print_help_and_exit() {
    std::cout << help_text();
    return 0;
}

int run_headless(int argc, char** argv, std::ostream& out, std::ostream& err, std::shared_ptr<const void>* keep_results) {
    // Skips the program's name, so argc must be at least 1.
    std::vector<std::string> args(argv + 1, argv + argc);
    // Must come before parse_args, whose table has no --spf-check and would refuse it. An empty
    // result means the arguments are not for that command, and the normal run goes on.
    if (auto status = run_spf_check(args, out, err)) return *status;
    ParseResult parsed = parse_args(args);
    if (std::holds_alternative<HelpRequested>(parsed)) {
        out << help_text();
        return 0;
    }
    if (std::holds_alternative<VersionRequested>(parsed)) {
        out << version_text();
        return 0;
    }
    if (auto* usage = std::get_if<UsageError>(&parsed)) {
        err << usage_text() << "VelmoraKIST: error: " << usage->message << "\n";
        return 2;
    }
    CliOptions& opts = std::get<CliOptions>(parsed);
    RunOptions& run = opts.run;

    std::string folder;
    std::string output;
    try {
        // With a store and no folder the text must stay empty: resolve_user_path("") gives the
        // current folder, which the run would then read as a source. Without a store, an empty
        // folder argument does mean the current folder.
        const bool no_folder = !run.imap_url.empty() || (!run.store.empty() && run.folder.empty());
        folder = no_folder ? std::string() : resolve_user_path(run.folder).string();
        if (!run.output.empty())
            output = resolve_user_path(run.output).string();
        else  // a mailbox or a store has no folder to write into: the page goes to the current folder
            output = (std::filesystem::path(no_folder ? resolve_user_path("").string() : folder) /
                      ("dmarc_report_" + local_stamp() + ".html"))
                         .string();
    } catch (const ReportError& e) {
        err << "\n\u2717 Error: " << console_safe(e.what()) << "\n";
        return 1;
    }

    std::string password;
    if (!run.imap_url.empty()) try {
        // Never from the command line, where other users can read it in the process list.
        if (opts.imap_password_file) {
            // The file wins over the environment variable, which is not consulted when both are
            // given.
            std::ifstream in(resolve_user_path(*opts.imap_password_file));
            // getline fails on an empty file, so that counts as unreadable. A first line that is
            // present but blank is read as an empty password.
            if (!in || !std::getline(in, password)) {
                err << "\n\u2717 Error: cannot read the password file " << resolve_user_path(*opts.imap_password_file).string()
                    << "\n";
                return 1;
            }
            // getline removes '\n' but leaves the '\r' of a Windows line end, which would
            // otherwise become part of the password.
            if (!password.empty() && password.back() == '\r') password.pop_back();
        } else if (const char* env = std::getenv("VELMORAKIST_IMAP_PASSWORD"); env && *env) {
            password = env;
        } else {
            err << usage_text()
                << "VelmoraKIST: error: --imap needs a password: set VELMORAKIST_IMAP_PASSWORD or give "
                   "--imap-password-file\n";
            return 2;
        }
    } catch (const ReportError& e) {
        err << "\n\u2717 Error: " << console_safe(e.what()) << "\n";
        return 1;
    }

    out << "VelmoraKIST \u2014 Headless Mode\n";
    for (int i = 0; i < 50; ++i) out << "\u2500";
    out << "\n";

    // The tag is dropped, as plain output has no colours. Each piece is flushed so that progress
    // is visible even when the output goes into a pipe.
    auto log_print = [&out](const std::string& text, LogTag) { out << text << std::flush; };
    std::size_t changed = 0;
    try {
        // From here the settings hold the resolved paths instead of the typed ones. The password
        // is moved, so the local must not be read again.
        run.folder = folder;
        run.output = output;
        run.imap_password = std::move(password);
        RunOutcome outcome = run_report(run, log_print);
        changed = outcome.changes.size();
        // Without a receiver the figures are freed with outcome at the end of this block; moving
        // them out lets the caller decide when that happens.
        if (keep_results) *keep_results = std::move(outcome.results);
    } catch (const ReportError& e) {
        // Flushed first, so that the progress lines come before the error where both streams share
        // a terminal.
        out.flush();
        err << "\n\u2717 Error: " << console_safe(e.what()) << "\n";
        return 1;
    } catch (const NoReportFilesError&) {
        // Adds no message of its own; the status is all this handler contributes.
        return 1;
    } catch (const std::exception& e) {
        out.flush();
        err << "\n\u2717 Unexpected error: " << console_safe(e.what()) << "\n";
        return 1;
    } catch (...) {
        out.flush();
        err << "\n\u2717 Unexpected error: unknown failure\n";
        return 1;
    }
    out << "\n\u2713 Report saved to: " << output << "\n" << std::flush;
    if (opts.open_report) open_in_browser(output);  // a browser that cannot start never fails the run
    // Changes alone do not alter the status: track_changes, which --alert-exit sets, must be on as
    // well.
    return run.track_changes && changed > 0 ? EXIT_CHANGES : 0;
}

}  // namespace vk
