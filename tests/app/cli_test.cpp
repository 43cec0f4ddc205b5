// Argument parsing, start-up and the command line's texts and exit statuses, through the real binary.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "app/cli.h"
#include "app/pipeline.h"
#include "app/platform.h"
#include "common/errors.h"
#include "run_binary.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using testing::run_binary;
using testing::RunResult;
using testing::TempDir;

// The two lines that open a command line run, with a rule of 50 dashes. Tests compare the whole
// standard output with it, so any change to the program's banner has to be made here as well.
std::string banner() {
    std::string s = "VelmoraKIST \u2014 Headless Mode\n";
    for (int i = 0; i < 50; ++i) s += "\u2500";
    return s + "\n";
}

// The settings block that follows the banner, between rules of 54 dashes. Folder and output must
// be given as absolute paths, because the program prints them resolved even when the arguments
// were relative. An empty domain filter is shown as "(all)".
std::string header(const std::string& folder, const std::string& domain, const std::string& output,
                   bool geo_on = false, bool rdns_on = false, bool dns_on = false) {
    std::string sep;
    for (int i = 0; i < 54; ++i) sep += "\u2500";
    return sep + "\n  VelmoraKIST \u2014 DMARC Report Parser\n" + sep + "\n  Folder : " + folder +
           "\n  Domain : " + domain + "\n  Output : " + output + "\n  Geo    : " +
           (geo_on ? "on (127.0.0.1:9)" : "off") + "\n  rDNS   : " + (rdns_on ? "on" : "off") +
           "\n  DNS    : " + (dns_on ? "on (127.0.0.1:9)" : "off") + "\n" + sep + "\n";
}

struct ParseCase {
    std::vector<std::string> args;
    std::string expect;  // "help", "error:<text>", or a summary of the options
};

// Turns a parse result into one line that a table can hold. Options appear in a fixed order,
// whatever order they were typed in, and just when they differ from their default, so an option
// set by mistake shows up as an extra word. For example --no-c --cache-days 0 f gives "folder=f
// no_cache cache_days=0". An option that is not written out here, such as --webhook or
// --drop-points, cannot be checked through this table until it is added.
std::string summarise(const ParseResult& r) {
    if (std::holds_alternative<HelpRequested>(r)) return "help";
    if (std::holds_alternative<VersionRequested>(r)) return "version";
    if (auto* e = std::get_if<UsageError>(&r)) return "error:" + e->message;
    // The other outcomes have returned by now; std::get throws if the variant holds anything else.
    const auto& c = std::get<CliOptions>(r);
    const RunOptions& o = c.run;
    std::string s = "folder=" + o.folder;
    if (!o.output.empty()) s += " output=" + o.output;
    // The domain is an optional, so a domain given as empty prints " domain=" while one that was
    // not given prints nothing.
    if (o.domain) s += " domain=" + *o.domain;
    if (o.no_geo) s += " no_geo";
    if (o.no_rdns) s += " no_rdns";
    if (o.no_dns) s += " no_dns";
    if (c.open_report) s += " open";
    for (const auto& f : o.geo_db) s += " geo_db=" + f;
    if (o.no_cache) s += " no_cache";
    // A plain number cannot tell whether it was given, so 30 stands for the default. If the
    // default in RunOptions changes, this number has to follow, or the option appears in every
    // summary.
    if (o.cache_days != 30) s += " cache_days=" + std::to_string(o.cache_days);
    if (o.self_contained) s += " self_contained";
    if (!o.json_output.empty()) s += " json=" + o.json_output;
    if (!o.imap_url.empty()) s += " imap=" + o.imap_url;
    if (c.imap_password_file) s += " pwfile=" + *c.imap_password_file;
    if (o.imap_since) s += " since=" + *o.imap_since;
    if (!o.store.empty()) s += " store=" + o.store;
    if (o.since) s += " from=" + *o.since;
    if (o.until) s += " until=" + *o.until;
    // Tests whether a value is present, not whether it is nonzero, so that keeping 0 days would be
    // shown too.
    if (o.keep_days) s += " keep_days=" + std::to_string(*o.keep_days);
    return s;
}

TEST(ParseArgs, FollowsTheUsualConventions) {
    // A prefix is enough when it fits one option: --op is --open, while --no fits four and is
    // refused with their names. A full name wins over longer ones that start with it, so --imap is
    // accepted although --ima is ambiguous. When an option is repeated the last value counts,
    // except for --geo-db, which collects them all.
    const std::vector<ParseCase> cases = {
        {{"f"}, "folder=f"},
        {{"--out", "x.html", "f"}, "folder=f output=x.html"},
        {{"--output=a", "f", "--output", "b"}, "folder=f output=b"},
        {{"f", "--domain="}, "folder=f domain="},
        {{"--domain", "Example.COM", "f"}, "folder=f domain=Example.COM"},
        {{"--no-g", "--no-r", "--no-d", "--op", "f"}, "folder=f no_geo no_rdns no_dns open"},
        {{"--", "-odd-folder"}, "folder=-odd-folder"},
        {{"f", "-h"}, "help"},
        {{"--he"}, "help"},
        {{"--no", "f"}, "error:ambiguous option: --no could match --no-geo, --no-rdns, --no-dns, --no-cache"},
        {{"--no-", "f"}, "error:ambiguous option: --no- could match --no-geo, --no-rdns, --no-dns, --no-cache"},
        {{"--geo-db", "a.mmdb", "f", "--geo-db=b.mmdb"}, "folder=f geo_db=a.mmdb geo_db=b.mmdb"},
        {{"--no-c", "--cache-days", "0", "f"}, "folder=f no_cache cache_days=0"},
        {{"--cache=3650", "f"}, "folder=f cache_days=3650"},
        {{"--cache-days", "3651", "f"},
         "error:argument --cache-days: invalid value: '3651' (a whole number of days, 0 to 3650)"},
        {{"--cache-days=-1", "f"}, "error:argument --cache-days: invalid value: '-1' (a whole number of days, 0 to 3650)"},
        {{"--cache-days=1.5", "f"}, "error:argument --cache-days: invalid value: '1.5' (a whole number of days, 0 to 3650)"},
        {{"f", "--vers"}, "version"},
        {{"--version", "a", "b"}, "version"},
        {{"--version=2", "f"}, "error:argument --version: ignored explicit argument '2'"},
        {{"--bogus", "f"}, "error:unrecognized arguments: --bogus"},
        {{"-x", "f"}, "error:unrecognized arguments: -x"},
        {{}, "error:the following arguments are required: folder"},
        {{"a", "b"}, "error:unrecognized arguments: b"},
        {{"f", "--output"}, "error:argument --output: expected one argument"},
        {{"--output", "--no-geo", "f"}, "error:argument --output: expected one argument"},
        {{"--open=yes", "f"}, "error:argument --open: ignored explicit argument 'yes'"},
        {{"f", "--self-contained", "--json", "out.json"}, "folder=f self_contained json=out.json"},
        {{"--se", "--j=a.json", "f", "--json", "b.json"}, "folder=f self_contained json=b.json"},
        {{"--s", "f"}, "error:ambiguous option: --s could match --self-contained, --store, --since, --spf-all-senders"},
        // A store may stand in for the source; the period and the clean-up need one.
        {{"--store", "h.sqlite"}, "folder= store=h.sqlite"},
        {{"f", "--st=h.sqlite", "--sin", "2024-01-01", "--un", "2024-02-29", "--keep", "90"},
         "folder=f store=h.sqlite from=2024-01-01 until=2024-02-29 keep_days=90"},
        {{"--since", "2024-01-01", "f"}, "error:--since, --until and --keep-days need --store"},
        {{"--keep-days", "9", "f"}, "error:--since, --until and --keep-days need --store"},
        {{"--store", "h", "--until", "2023-02-29"},
         "error:argument --until: not a day in the form YYYY-MM-DD: 2023-02-29"},
        {{"--store", "h", "--keep-days", "-1"},
         "error:argument --keep-days: invalid value: '-1' (a whole number of days)"},
        {{"--store", "h", "--keep-days", "x"},
         "error:argument --keep-days: invalid value: 'x' (a whole number of days)"},
        {{"--store="}, "error:argument --store: expected a file path or URL"},
        {{"f", "--json"}, "error:argument --json: expected one argument"},
        {{"--self-contained=1", "f"}, "error:argument --self-contained: ignored explicit argument '1'"},
        // Help wins wherever it stands, over any usage error before or after it.
        {{"--bogus", "-h"}, "help"},
        {{"a", "b", "-h"}, "help"},
        {{"-h", "--no"}, "help"},
        {{"--output", "-h"}, "help"},
        {{"--output", "--help", "f"}, "help"},
        {{"-x", "--hel"}, "help"},
        {{"--open=yes", "--help"}, "help"},
        // After "--", or as an "=" value, it is text.
        {{"--", "-h"}, "folder=-h"},
        {{"f", "--domain=-h"}, "folder=f domain=-h"},
        {{"--help=x", "f"}, "help"},
        // A negative number is a positional or a value, never an option.
        {{"-1"}, "folder=-1"},
        {{"--no-geo", "-1", "--domain", "-2"}, "folder=-1 domain=-2 no_geo"},
        {{"-.5"}, "folder=-.5"},
        {{"--output", "-3.25", "-0"}, "folder=-0 output=-3.25"},
        {{"-1", "-2"}, "error:unrecognized arguments: -2"},
        {{"-1x"}, "error:unrecognized arguments: -1x"},
        {{"-1."}, "error:unrecognized arguments: -1."},
        {{"--output", "-1-2", "f"}, "error:argument --output: expected one argument"},
        // A mailbox in place of the folder: exactly one source.
        {{"--imap", "imaps://u@h/INBOX"}, "folder= imap=imaps://u@h/INBOX"},
        {{"--imap=imap://u@h:1143/X", "--imap-p", "pw", "--imap-s", "2024-02-29"},
         "folder= imap=imap://u@h:1143/X pwfile=pw since=2024-02-29"},
        {{"--ima", "imaps://u@h/"}, "error:ambiguous option: --ima could match --imap, --imap-password-file, --imap-since"},
        {{"f", "--imap", "imaps://u@h/INBOX"}, "error:give a folder or --imap, not both"},
        {{"--imap", "imaps://u:pw@h/INBOX"},
         "error:argument --imap: the URL must not hold a password; give it in VELMORAKIST_IMAP_PASSWORD or "
         "--imap-password-file"},
        {{"--imap", "pop3://u@h/"}, "error:argument --imap: an IMAP URL starts with imaps:// or imap://"},
        {{"f", "--imap-since", "2024-01-01"}, "error:--imap-password-file and --imap-since need --imap"},
        {{"--imap", "imaps://u@h/", "--imap-since", "2023-02-29"},
         "error:argument --imap-since: not a day in the form YYYY-MM-DD: 2023-02-29"},
    };
    for (const auto& c : cases) {
        // All cases share one expectation, so the joined arguments are what tells which of them
        // failed.
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(summarise(parse_args(c.args)), c.expect) << "args: " << joined;
    }
}

// Gives an empty string when the file cannot be opened. Both callers then stop at their first
// assertion, because the heading or word list they look for is not found.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The SPF check is a command of its own beside the options; the manual and the completion list it too.
const std::map<std::string, std::string> kSpfCommand = {{"--spf-check", "IP SENDER"}, {"--helo", "NAME"}};

// Every option of the table with its value's name (empty for a flag).
std::map<std::string, std::string> table_options() {
    // Keyed by the long name, so the order of the table plays no part in the comparisons; a short
    // name such as -h has to be added by the caller.
    std::map<std::string, std::string> options;
    for (const OptionRow& row : option_table()) options[std::string(row.name)] = std::string(row.value_name);
    return options;
}

TEST(OptionTable, HelpAndUsageAreLaidOutFromTheTable) {
    const std::string help = help_text();
    // rfind with position 0 only matches at the very start, so this asks whether the help begins
    // with the usage text.
    ASSERT_EQ(help.rfind(usage_text(), 0), 0u);
    // Each row once in the usage line, its value named as in the help; --version is argparse's and left out.
    for (const OptionRow& row : option_table()) {
        // An option with a short name is shown by that alone, as in "[-h]"; the others by the long
        // name and their value, as in "[--json FILE]". The brackets are part of the search, so
        // --imap is not taken as listed merely because --imap-since is.
        std::string shown(row.short_name.empty() ? row.name : row.short_name);
        if (row.short_name.empty() && !row.value_name.empty()) shown.append(" ").append(row.value_name);
        const bool listed = usage_text().find("[" + shown + "]") != std::string::npos;
        EXPECT_EQ(listed, row.name != "--version") << row.name;
    }
    // A short option's help starts in column 19; a long one's on the next line; every further line is indented.
    for (const char* layout : {
             "\n  -h, --help       show this help message and exit\n",
             "\n  --json FILE      Also write the results as JSON (schema 1) to FILE\n",
             "\n  --drop-points N  A pass rate at least N points below the 28 days before counts as\n"
             "                   a change (default 5)\n",
             "\n  --self-contained\n                   Embed Chart.js so the page",
             "\n  --imap-since YYYY-MM-DD\n                   Only messages of that day or later\n"
             "  --store DEST     Keep every report",
             "domain analysed\n\n  --spf-check IP SENDER [--helo NAME]\n"})
        EXPECT_NE(help.find(layout), std::string::npos) << layout;
    // Wrapping the text into columns can leave a space before a line break; one anywhere in the
    // help fails here.
    EXPECT_EQ(help.find(" \n"), std::string::npos) << "a line ends in a space";
    // The defaults the help tells are the run's own.
    const RunOptions defaults;
    // The expected numbers are read from a default RunOptions, so a default changed there without
    // its help text fails here. The name is compared by content, since one side of the comparison
    // is a string_view.
    for (const auto& [option, value] : {std::pair{"--cache-days", defaults.cache_days}, {"--drop-points", defaults.drop_points}}) {
        // The table is fetched anew for each iterator, so option_table() has to hand out the same
        // table every time for them to be comparable.
        const auto row = std::find_if(option_table().begin(), option_table().end(),
                                      [&](const OptionRow& r) { return r.name == option; });
        ASSERT_NE(row, option_table().end());
        EXPECT_NE(row->help.find("(default " + std::to_string(value) + ")"), std::string_view::npos) << option;
    }
}

TEST(OptionTable, TheManualListsEveryOptionWithItsValue) {
    // The OPTIONS section's entries: ".TP" then ".B \-\-flag", ".BI \-\-name " VALUE"" or ".BR \-h ", " \-\-help".
    const std::string page = read_text(fs::path(VK_SOURCE_DIR) / "packaging/velmorakist.1.in");
    // The search for the next heading starts one character on, or it would find this section's
    // own. If no heading follows, end is npos and the length below is simply cut off at the end of
    // the page.
    const std::size_t start = page.find("\n.SH OPTIONS\n"), end = page.find("\n.SH ", start + 1);
    ASSERT_NE(start, std::string::npos);
    std::map<std::string, std::string> listed;
    // Group 1 is the first word after the macro, group 2 a quoted part and group 3 a word after
    // that. For .BI the quoted part is the value with a space before it; for the .BR entry of -h
    // it is the comma between the two names, and the long name is in group 3.
    const std::regex entry(R"re(\n\.TP\n\.B[IR]? (\S+)(?: "([^"]*)")?(?: (\S+))?)re");
    const std::string section = page.substr(start, end - start);
    for (std::sregex_iterator it(section.begin(), section.end(), entry), last; it != last; ++it) {
        // The manual writes each hyphen as a backslash and a hyphen; this brings names and values
        // back to the form the table uses.
        auto plain = [](std::string t) { return std::regex_replace(t, std::regex(R"(\\-)"), "-"); };
        std::string name = plain((*it)[1]), value = plain((*it)[2]);
        // The comma operator keeps both steps under the if: the long name replaces the short one,
        // and the separator caught in group 2 is dropped so that it is not taken for a value.
        if (name == "-h") name = plain((*it)[3]), value.clear();  // ".BR \-h ", " \-\-help"
        // Drops the space in front of the value. An empty value is passed on as it is, since
        // substr(1) throws on an empty string.
        listed[name] = value.empty() ? value : value.substr(1);
    }
    std::map<std::string, std::string> expected = table_options();
    expected.insert(kSpfCommand.begin(), kSpfCommand.end());
    // Comparing whole maps finds an option missing from the manual, one that is no longer in the
    // table, and a value with a different name.
    EXPECT_EQ(listed, expected);
}

TEST(OptionTable, TheCompletionOffersEveryOptionAndCompletesNoFlagsValue) {
    const std::string script = read_text(fs::path(VK_SOURCE_DIR) / "packaging/velmorakist.bash-completion");
    std::smatch words;
    // Takes the first word list in the script. The match points into script, which therefore has
    // to stay alive and unchanged while words is used.
    ASSERT_TRUE(std::regex_search(script, words, std::regex(R"(compgen -W '([^']*)')")));
    std::set<std::string> offered;
    std::istringstream list(words[1].str());
    for (std::string w; list >> w;) offered.insert(w);
    // The table is keyed by long names, so the one short option is put in by hand.
    std::set<std::string> expected = {"-h"};
    for (const auto& [name, value] : table_options()) expected.insert(name);
    for (const auto& [name, value] : kSpfCommand) expected.insert(name);
    // Fails both for an option the script does not offer and for one it offers that the program no
    // longer has.
    EXPECT_EQ(offered, expected);
    // The words after an option that takes a value are its value's: each such option has a case of its own (or
    // none completed); a flag has none, so the word after it completes as usual.
    const std::string cases = script.substr(script.find("case $prev in"), script.find("esac") - script.find("case $prev in"));
    std::set<std::string> with_case;
    // The name must be followed by a space, a bar, a closing parenthesis or a backslash, the
    // characters that may come after an option in a case pattern, also when the pattern runs on to
    // the next line.
    const std::regex pattern(R"((--?[a-z-]+)(?=[ |)\\]))");
    for (std::sregex_iterator it(cases.begin(), cases.end(), pattern), last; it != last; ++it) with_case.insert((*it)[1]);
    // Holds in both directions: an option with a value needs a case, and a flag must not have one,
    // as the word after it would then not complete normally. --help and --version are flags that
    // do have a case. The options of the SPF check are not looked at here.
    for (const auto& [name, value] : table_options())
        EXPECT_EQ(with_case.count(name) == 1, !value.empty() || name == "--help" || name == "--version") << name;
}

// What validate() finds, as "kind:option" words in its order.
std::string problems_of(const RunOptions& opts) {
    // The kind's number is the index into this list, so the words must stand in the order of the
    // enumeration, and a kind added there needs its word here.
    static const char* const names[] = {"needs_store", "store_password", "not_a_day", "imap_password", "imap_url",
                                        "needs_imap", "period_order", "negative_keep_days", "webhook_url"};
    std::string s;
    for (const OptionProblem& p : validate(opts))
        s += std::string(s.empty() ? "" : " ") + names[static_cast<int>(p.kind)] + ":" + std::string(p.option);
    return s;
}

TEST(Validate, FindsEveryProblemOfTheSettingsInOrder) {
    struct Case {
        std::function<void(RunOptions&)> set;
        std::string expect;
    };
    // A keep_days of 0 counts as given and so needs a store. A period may start and end on the
    // same day, but not end before it starts. 2024-02-30 is refused because that February had 29
    // days. Where several settings are wrong, all are reported in a fixed order: store, days,
    // mailbox, days to keep, webhook.
    const std::vector<Case> cases = {
        {[](RunOptions&) {}, ""},
        {[](RunOptions& o) { o.since = "2024-01-01"; }, "needs_store:--store"},
        {[](RunOptions& o) { o.keep_days = 0; }, "needs_store:--store"},
        {[](RunOptions& o) { o.store = "postgresql://u:pw@h/db"; }, "store_password:--store"},
        {[](RunOptions& o) { o.store = "postgresql://h/db?password=pw"; }, "store_password:--store"},
        {[](RunOptions& o) { o.store = "clickhouse://u:pw@h/db"; }, "store_password:--store"},
        {[](RunOptions& o) { o.store = "h.sqlite"; }, ""},
        // Both days are told, the --since first; their order only once both are days.
        {[](RunOptions& o) { o.store = "s", o.since = "2024-02-30", o.until = "x"; },
         "not_a_day:--since not_a_day:--until"},
        {[](RunOptions& o) { o.store = "s", o.since = "2024-02-01", o.until = "2024-01-31"; },
         "period_order:--until"},
        {[](RunOptions& o) { o.store = "s", o.since = "2024-02-01", o.until = "2024-02-01"; }, ""},
        // The reader refuses a password in the URL too: the window, which keeps its own, says so in its box.
        {[](RunOptions& o) { o.imap_url = "imaps://u:pw@h/INBOX"; }, "imap_password:--imap imap_url:--imap"},
        {[](RunOptions& o) { o.imap_url = "pop3://u@h/"; }, "imap_url:--imap"},
        {[](RunOptions& o) { o.imap_since = "2024-01-01"; }, "needs_imap:--imap-since"},
        {[](RunOptions& o) { o.imap_url = "imaps://u@h/", o.imap_since = "2023-02-29"; }, "not_a_day:--imap-since"},
        {[](RunOptions& o) { o.store = "s", o.keep_days = -1; }, "negative_keep_days:--keep-days"},
        {[](RunOptions& o) { o.webhook_url = "ftp://h/x"; }, "webhook_url:--webhook"},
        {[](RunOptions& o) {
             // One problem from each group at once, to pin down the order. No end day is set, so
             // the bad start day brings no complaint about the order of the period.
             o.store = "postgresql://u:pw@h/db", o.since = "bad", o.imap_url = "imaps://u:pw@h/", o.keep_days = -1;
             o.webhook_url = "x";
         },
         "store_password:--store not_a_day:--since imap_password:--imap imap_url:--imap negative_keep_days:--keep-days "
         "webhook_url:--webhook"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Fresh options for each case, so that nothing a former case has set can add a problem.
        RunOptions opts;
        cases[i].set(opts);
        EXPECT_EQ(problems_of(opts), cases[i].expect) << "case " << i;
    }
}

TEST(Validate, ThePipelineRefusesWhatItCannotRunWithInItsOwnWords) {
    TempDir tmp;
    struct Case {
        std::function<void(RunOptions&)> set;
        std::string error;
    };
    // The pipeline throws on the first problem and words it without the option syntax of the
    // command line. The webhook case puts an escape sequence and a telling word into the path; the
    // message stops after the host, so neither gets through.
    const std::vector<Case> cases = {
        {[](RunOptions& o) { o.store = "s.sqlite", o.until = "2024-02-30"; }, "Not a day (YYYY-MM-DD): 2024-02-30"},
        {[](RunOptions& o) { o.store = "s.sqlite", o.since = "2024-02-02", o.until = "2024-02-01"; },
         "The period ends before it starts: 2024-02-02 to 2024-02-01"},
        {[](RunOptions& o) { o.store = "s.sqlite", o.keep_days = -1; }, "--keep-days needs a number of days of 0 or more"},
        {[](RunOptions& o) { o.webhook_url = "ftp://h/secret\x1b[2J"; }, "Not a webhook URL (http:// or https://): ftp://h/\u2026"},
        {[](RunOptions& o) { o.imap_url = "pop3://u@h/"; },
         "Not an IMAP mailbox URL: an IMAP URL starts with imaps:// or imap://"},
        {[](RunOptions& o) { o.imap_url = "imaps://u@127.0.0.1:9/INBOX", o.imap_since = "2024-13-01"; },
         "Not a day (YYYY-MM-DD): 2024-13-01"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        RunOptions opts;
        // The folder exists but is empty, so it gives no reason of its own for the errors expected
        // here.
        opts.folder = tmp.path.string();
        opts.output = (tmp.path / "r.html").string();
        // With the lookups and the cache off, a case that is wrongly let through does not go out
        // to the network for them.
        opts.no_geo = opts.no_rdns = opts.no_dns = opts.no_cache = true;
        // Comes after the common settings, so that a case has the last word, and before the next
        // step, which needs the store name the case has chosen.
        cases[i].set(opts);
        // Moves the store into the temporary folder, where the check at the end of the loop looks
        // for it. Cases without a store must keep the empty name, since a path would count as a
        // store.
        if (!opts.store.empty()) opts.store = (tmp.path / opts.store).string();
        std::ostringstream console;
        // Takes the run's console output; the stream has to live until run_report is done, as opts
        // merely points to it.
        opts.console = &console;
        try {
            run_report(opts, [](const std::string&, LogTag) {});
            // Reached only when the run did not throw, which means that a setting it cannot work
            // with was accepted.
            ADD_FAILURE() << "case " << i << " ran";
        } catch (const ReportError& e) {
            // Other exception types are not caught and fail the test by themselves. The text goes
            // into a string so that the contents are compared.
            EXPECT_EQ(std::string(e.what()), cases[i].error) << "case " << i;
        }
        // Refused before anything is read or kept: no store is made.
        EXPECT_FALSE(fs::exists(tmp.path / "s.sqlite")) << "case " << i;
    }
}

TEST(CommandLine, HelpGoesToStandardOutputWithStatusZero) {
    auto r = run_binary({"-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("usage: VelmoraKIST", 0), 0u) << r.out;
    for (const char* text : {"VelmoraKIST \u2014 DMARC Report Parser. Run without arguments to open the GUI.",
                             "Path to folder containing DMARC report files", "--output OUTPUT",
                             "--domain DOMAIN", "Disable IP geolocation", "Disable reverse DNS lookup",
                             "Disable live DNS record check", "Open report in browser when done"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

TEST(CommandLine, HelpAfterAWrongArgumentStillWins) {
    for (auto args : std::vector<std::vector<std::string>>{{"--bogus", "-h"}, {"a", "b", "-h"}, {"--no", "--help"}}) {
        auto r = run_binary(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The binary's output must be exactly the text that help_text() gives in this process,
        // with no banner before it.
        EXPECT_EQ(r.out, help_text());
    }
}

TEST(CommandLine, FolderNamedLikeANegativeNumberIsTheFolder) {
    TempDir tmp;
    // The binary is started in the temporary folder, so the argument -1 resolves to this one. It
    // is empty, which is why the run ends with status 1 after the header.
    std::filesystem::create_directories(tmp.path / "-1");
    auto r = run_binary({"--no-geo", "-1", "--no-rdns", "--no-dns", "--output", "r.html"}, tmp.path);
    const std::string folder = (tmp.path / "-1").string();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, banner() + header(folder, "(all)", (tmp.path / "r.html").string()) +
                         "No DMARC files found in " + folder + "\n");
}

TEST(CommandLine, VersionIsOneLineOnStandardOutputAndListedInHelp) {
    auto r = run_binary({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // regex_match has to cover the whole output, so a banner or a second line would fail.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("VelmoraKIST [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << r.out;
    EXPECT_NE(run_binary({"-h"}).out.find("\n  --version        show program's version number and exit\n"),
              std::string::npos);
}

TEST(CommandLine, UsageErrorsGoToStandardErrorWithStatusTwo) {
    // One case of each sort: an ambiguous prefix, a second folder, and an option without its
    // value.
    for (auto args : std::vector<std::vector<std::string>>{{"--no", "x"}, {"x", "y"}, {"--output"}}) {
        auto r = run_binary(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // The usage text comes first and the error line after it, both on standard error, so that
        // standard output stays empty for whatever reads it.
        EXPECT_EQ(r.err.rfind(usage_text(), 0), 0u) << r.err;
        EXPECT_NE(r.err.find("\nVelmoraKIST: error: "), std::string::npos) << r.err;
    }
}

TEST(CommandLine, MissingFolderFailsBeforeTheHeader) {
    TempDir tmp;
    std::string missing = (tmp.path / "nope").string();
    auto r = run_binary({"nope", "--no-geo"}, tmp.path);
    EXPECT_EQ(r.status, 1);
    // The banner is out but the header is not, so the folder is checked between the two. The
    // message names the full path although the argument was relative.
    EXPECT_EQ(r.out, banner());
    EXPECT_EQ(r.err, "\n\u2717 Error: Folder not found: " + missing + "\n");

    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the binary starts.
    std::ofstream(tmp.path / "file.xml") << "<feedback/>";
    r = run_binary({(tmp.path / "file.xml").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "\n\u2717 Error: Not a folder: " + (tmp.path / "file.xml").string() + "\n");
}

// An output that cannot be written is refused before any report is read, and the refusal leaves nothing behind.
TEST(CommandLine, UnwritableOutputFailsBeforeAnythingIsRead) {
    TempDir tmp;
    fs::create_directories(tmp.path / "reports");
    fs::copy_file(fs::path(VK_SOURCE_DIR) / "samples" / "google.com!example.com!1704067200!1704153599.xml",
                  tmp.path / "reports" / "r.xml");
    fs::create_directories(tmp.path / "locked");
    fs::create_directories(tmp.path / "a-folder");
    fs::create_directories(tmp.path / "open");
    // Open to everyone, so that the page in the last case could be written by any user and the
    // JSON path alone is to blame.
    fs::permissions(tmp.path / "open", fs::perms::all);
    // Root ignores permissions, so the read-only case runs as nobody on a copy of the binary it can reach.
    std::optional<uid_t> as;
    fs::path binary = VK_BINARY;
    // Without root, the user id stays unset and the built binary is run directly. As root, a copy
    // is put into the temporary folder, and that folder is made readable and enterable for others,
    // but not writable.
    if (::geteuid() == 0) {
        as = 65534;
        binary = tmp.path / "velmorakist";
        fs::copy_file(VK_BINARY, binary);
        fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    }
    // Nobody may write here, not even the owner, so the case also works when the tests run as an
    // ordinary user. Reading stays allowed, because the folder is listed afterwards.
    fs::permissions(tmp.path / "locked", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const std::string reports = (tmp.path / "reports").string();
    // The field refused is the path the message must name. In the last case that is the JSON file,
    // although the page stands first among the arguments and could be written.
    const struct {
        const char* name;
        std::vector<std::string> extra;
        fs::path refused;
        std::string reason;
    } cases[] = {
        {"read-only folder", {"--output", (tmp.path / "locked" / "r.html").string()}, tmp.path / "locked" / "r.html",
         "Permission denied"},
        {"missing folder", {"--output", (tmp.path / "gone" / "r.html").string()}, tmp.path / "gone" / "r.html",
         "No such file or directory"},
        {"a folder given as the file", {"--output", (tmp.path / "a-folder").string()}, tmp.path / "a-folder",
         "Is a directory"},
        {"the JSON beside a good page",
         {"--output", (tmp.path / "open" / "ok.html").string(), "--json", (tmp.path / "gone" / "r.json").string()},
         tmp.path / "gone" / "r.json", "No such file or directory"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{reports, "--no-geo", "--no-rdns", "--no-dns"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = run_binary(args, tmp.path, {}, as, binary);
        // Status 125 is taken to mean that the change of user did not work. The cases would then
        // prove nothing, so the test is skipped instead of failed.
        if (r.status == 125) GTEST_SKIP() << "could not drop to the user nobody";
        EXPECT_EQ(r.status, 1) << c.name;
        // The banner alone: the refusal comes before the header and before any line about loading
        // reports.
        EXPECT_EQ(r.out, banner()) << c.name;
        EXPECT_EQ(r.err, "\n\u2717 Error: Cannot write " + c.refused.string() + ": " + c.reason + "\n") << c.name;
        // The program must not create a missing output folder on its own.
        EXPECT_FALSE(fs::exists(tmp.path / "gone")) << c.name;
        // The page's path was fine, yet no page and no trial file may remain once the JSON path is
        // refused.
        EXPECT_TRUE(fs::is_empty(tmp.path / "open")) << c.name;
        EXPECT_TRUE(fs::is_empty(tmp.path / "locked")) << c.name;
        EXPECT_TRUE(fs::is_empty(tmp.path / "a-folder")) << c.name;
        // The reports folder still holds the one report copied in above; a default-made iterator
        // marks the end of the listing.
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path / "reports"), {}), 1) << c.name;
    }
}

TEST(CommandLine, FolderWithoutReportsPrintsHeaderAndLoaderLineOnly) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path / "reports");
    // The folder is not empty, yet holds nothing that counts as a report, and it ends in the same
    // way as an empty one.
    std::ofstream(tmp.path / "reports" / "notes.txt") << "not a report";
    // Prefixes, "=" values and a relative folder resolved from the working directory.
    auto r = run_binary({"--out=x.html", "--no-g", "--no-r", "--no-d", "reports"}, tmp.path);
    std::string folder = (tmp.path / "reports").string();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, banner() + header(folder, "(all)", (tmp.path / "x.html").string()) +
                         "No DMARC files found in " + folder + "\n");
}

TEST(CommandLine, HeaderShowsSwitchesHomeExpansionAndDefaultOutputName) {
    TempDir tmp;
    // HOME points to this home folder for the run, so ~/dmarc has to come out as the path of the
    // folder made here.
    std::filesystem::create_directories(tmp.path / "home" / "dmarc");
    // None of the switches is given, so the header must show all three lookups as on, with the
    // hosts taken from the environment. The empty domain counts as no filter.
    auto r = run_binary({"~/dmarc", "--domain="}, tmp.path,
                        {"HOME=" + (tmp.path / "home").string(), "VELMORAKIST_GEO_HOST=127.0.0.1:9",
                         "VELMORAKIST_DNS_HOST=127.0.0.1:9"});
    std::string folder = (tmp.path / "home" / "dmarc").string();
    EXPECT_EQ(r.status, 1);
    // The default name is stamped with local time; check its shape rather than the minute.
    auto pos = r.out.find("  Output : " + folder + "/dmarc_report_");
    ASSERT_NE(pos, std::string::npos) << r.out;
    // 11 is the length of "  Output : ", and the 1 stands for the slash after the folder. The name
    // has 31 characters, so 32 take in the newline that should follow it.
    std::string name = r.out.substr(pos + 11 + folder.size() + 1, 32);
    // Cut at the newline, the right shape leaves 31 characters. A longer name has no newline
    // within the 32 and a shorter one ends sooner, so either gives a different size.
    EXPECT_EQ(name.substr(0, name.find('\n')).size(), std::string("dmarc_report_20261215_0425.html").size());
    EXPECT_NE(r.out.find("  Folder : " + folder + "\n  Domain : (all)\n"), std::string::npos);
    EXPECT_NE(r.out.find("  Geo    : on (127.0.0.1:9)\n  rDNS   : on\n  DNS    : on (127.0.0.1:9)\n"),
              std::string::npos);
}

// The shell removes its own working folder, then runs the binary there.
testing::RunResult run_in_removed_folder(const std::filesystem::path& gone, std::vector<std::string> args) {
    // The word after the script becomes $0 and the folder $1; shift drops the folder, so that "$@"
    // is the binary with its arguments. The steps are chained, so the binary does not start unless
    // the folder was entered and removed, which needs it to exist and be empty. exec puts the
    // binary in the shell's place, and the status is then its own.
    std::vector<std::string> sh{"-c", "cd \"$1\" && rmdir \"$1\" && shift && exec \"$@\"", "sh", gone.string(),
                                VK_BINARY};
    sh.insert(sh.end(), args.begin(), args.end());
    return run_binary(sh, {}, {}, {}, "/bin/sh");
}

TEST(CommandLine, RemovedWorkingFolder) {
    TempDir tmp;
    const std::filesystem::path gone = tmp.path / "gone";
    const std::string samples = std::string(VK_SOURCE_DIR) + "/samples";
    const std::string page = (tmp.path / "r.html").string();
    const std::string no_net[] = {"--no-geo", "--no-rdns", "--no-dns"};
    // Absolute paths do not need the working folder, so the first case succeeds. A relative
    // folder, a relative output and an empty folder name each have to be resolved against it and
    // fail.
    struct Case {
        std::vector<std::string> args;
        std::string err;  // empty: the run succeeds
    } cases[] = {
        {{samples, "--output", page}, ""},
        {{"reports", "--output", page},
         "\n\u2717 Error: Cannot resolve the relative path 'reports': the working folder no longer exists\n"},
        {{samples, "--output", "r.html"},
         "\n\u2717 Error: Cannot resolve the relative path 'r.html': the working folder no longer exists\n"},
        {{""}, "\n\u2717 Error: Cannot resolve the relative path '': the working folder no longer exists\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        // Made again for each case, because the run before has removed it.
        std::filesystem::create_directory(gone);
        // Added to the case's own list, which is why the loop takes the cases by a reference that
        // is not const.
        c.args.insert(c.args.end(), std::begin(no_net), std::end(no_net));
        auto r = run_in_removed_folder(gone, c.args);
        // Proves that the shell really took the folder away; otherwise the case would test an
        // ordinary run.
        ASSERT_FALSE(std::filesystem::exists(gone)) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1);
        if (c.err.empty()) {
            EXPECT_NE(r.out.find("\n\u2713 Report saved to: " + page + "\n"), std::string::npos) << r.out;
        } else {
            // Not even the banner is printed, unlike for a folder that is merely missing: paths
            // are resolved before any output.
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST(CommandLine, FilterThatMatchesNothingEndsWithNoRecords) {
    TempDir tmp;
    // The samples do hold reports, so they are read, and it is the filter that leaves nothing.
    // This ends in an error on standard error, unlike a folder without reports, which is told on
    // standard output.
    auto r = run_binary({std::string(VK_SOURCE_DIR) + "/samples", "--domain", "nomatch.example", "--no-geo",
                         "--no-rdns", "--no-dns", "--output", (tmp.path / "r.html").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("\nFiltered to 'nomatch.example': 0 record(s)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "\n\u2717 Error: No records found. Check your domain filter and folder.\n");
    EXPECT_FALSE(std::filesystem::exists(tmp.path / "r.html"));
}

TEST(Startup, CaBundleIsTakenFromTheCommandOrFallsBack) {
    // Clears what the surrounding environment may have set. The variables belong to the whole
    // process, so each step below starts from what the one before has left.
    unsetenv("SSL_CERT_FILE");
    unsetenv("CURL_CA_BUNDLE");
    // The command's output comes with blanks and a line end, which have to be trimmed before the
    // path goes into both variables.
    prepare_ca_bundle([] { return std::optional<std::string>("  /opt/certs/ca.pem \n"); });
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/opt/certs/ca.pem");
    EXPECT_STREQ(std::getenv("CURL_CA_BUNDLE"), "/opt/certs/ca.pem");

    unsetenv("SSL_CERT_FILE");
    // When the command gives nothing and the variable is not set, the fixed path is used.
    prepare_ca_bundle([] { return std::optional<std::string>(); });
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/etc/ssl/cert.pem");

    setenv("SSL_CERT_FILE", "/kept.pem", 1);
    // The return type is written out because a body that only throws would be deduced as void and
    // not fit the parameter. The exception must not get out of prepare_ca_bundle, and the value
    // already set stays.
    prepare_ca_bundle([]() -> std::optional<std::string> { throw std::runtime_error("no such command"); });
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/kept.pem");
    // Output of blanks alone counts as no path and must not replace the value either.
    prepare_ca_bundle([] { return std::optional<std::string>(" \n"); });
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/kept.pem");
}

TEST(Startup, PlatformFlagsAndPackagedDetection) {
    // These two expectations hold only for a build on neither macOS nor Windows.
    EXPECT_FALSE(IS_MAC);
    EXPECT_FALSE(IS_WINDOWS);
    EXPECT_TRUE(is_packaged_app("/Applications/VelmoraKIST.app/Contents/MacOS/velmorakist"));
    EXPECT_FALSE(is_packaged_app("/usr/bin/velmorakist"));
}

TEST(Startup, FileUriEncodesWhatAUriCannotHold) {
    // A bare # would start the fragment and cut the file name short, so it becomes %23 and the
    // space %20, while the slashes stay as separators.
    EXPECT_EQ(file_uri("/tmp/a b/r#1.html"), "file:///tmp/a%20b/r%231.html");
    // Characters outside ASCII are encoded byte by byte: the two UTF-8 bytes C3 and A9 become
    // %C3%A9.
    EXPECT_EQ(file_uri("/tmp/\xC3\xA9.html"), "file:///tmp/%C3%A9.html");
}

// A password typed into any URL the program takes is refused before anything runs, with a line saying where it goes
// instead, and is never repeated: not on either stream, not in any of the ways it could be written.
TEST(CommandLine, PasswordsInUrlsAreRefusedAndNeverShown) {
    struct Form {
        std::string user_part;  // what stands before the host's "@"
        std::string secret;     // text that must not appear anywhere ("" when the password is empty)
    };
    // Some of the passwords hold a slash, # or ?, which would normally end the part of a URL that
    // names user and host, and one user name holds an @ of its own. Looking for the password only
    // up to the first of these would miss it.
    const std::vector<Form> forms = {
        {"user:pw9Xq", "pw9Xq"},          {"alice:pa/ss", "pa/ss"}, {"user:p%40ss", "p%40ss"},
        {":s3cr3tZ", "s3cr3tZ"},          {"user:", ""},            {"bob:h#sh?q", "h#sh?q"},
        {"dmarc@example.com:pw7Kk", "pw7Kk"},
    };
    struct Target {
        std::string option;
        std::string before, after;  // the URL is before + user part + "@" + after
        std::string line;           // the usage error's text
    };
    // Both spellings of the PostgreSQL scheme are covered. Each line says where that service's
    // password belongs instead, except for the webhook, which is named by scheme, host and port.
    const std::vector<Target> targets = {
        {"--store", "postgresql://", "db.example:5432/dmarc",
         "argument --store: the URL must not hold a password; PostgreSQL reads it from PGPASSWORD or ~/.pgpass"},
        {"--store", "postgres://", "db.example/dmarc",
         "argument --store: the URL must not hold a password; PostgreSQL reads it from PGPASSWORD or ~/.pgpass"},
        {"--store", "clickhouse://", "127.0.0.1:8123/vk",
         "argument --store: the URL must not hold a password; give it in VELMORAKIST_CLICKHOUSE_PASSWORD"},
        {"--imap", "imaps://", "imap.example:993/INBOX",
         "argument --imap: the URL must not hold a password; give it in VELMORAKIST_IMAP_PASSWORD or "
         "--imap-password-file"},
        {"--webhook", "https://", "hooks.example:8443/T0/B0/tok3n",
         "argument --webhook: the URL must not hold a password (https://hooks.example:8443/\u2026)"},
    };
    const TempDir tmp;
    // Each of the 5 targets is run with each of the 7 forms, 35 runs in all.
    for (const Target& t : targets)
        for (const Form& f : forms) {
            const std::string url = t.before + f.user_part + "@" + t.after;
            std::vector<std::string> args{"--no-geo", "--no-rdns", "--no-dns", t.option, url};
            // A mailbox takes the place of the folder, and giving both would be an error of its
            // own; the other options still get a folder.
            if (t.option != "--imap") args.push_back(tmp.path.string());
            // The password is supplied in the environment, so a missing one cannot be the reason
            // for the refusal.
            const RunResult r = run_binary(args, tmp.path, {"VELMORAKIST_IMAP_PASSWORD=x"});
            EXPECT_EQ(2, r.status) << url << "\n" << r.err;
            EXPECT_EQ("", r.out) << url;
            // The whole stream is compared, so no further line may slip in before or after the
            // message.
            EXPECT_EQ(usage_text() + "VelmoraKIST: error: " + t.line + "\n", r.err) << url;
            // An empty secret is found at position 0 of any text, so the search would fail without
            // cause.
            if (!f.secret.empty()) {
                EXPECT_EQ(std::string::npos, (r.out + r.err).find(f.secret)) << url;
                // The decoded form of p%40ss, which must not show up either.
                EXPECT_EQ(std::string::npos, (r.out + r.err).find("p@ss")) << url;
            }
        }

    // What stays allowed: a user alone (also an address), a port, and a path or query that holds '@' or ':'.
    for (const std::string url :
         {"postgresql://vk@127.0.0.1:9/dmarc?application_name=a:b", "postgres://127.0.0.1:9/d@b",
          "clickhouse://127.0.0.1:9/vk"}) {
        // Status 1 instead of 2 shows that the URL got past the argument check and that opening
        // the store is what failed.
        const RunResult r = run_binary({"--no-geo", "--no-rdns", "--no-dns", "--store", url}, tmp.path);
        EXPECT_EQ(1, r.status) << url << "\n" << r.err;  // reached the (absent) server
        EXPECT_NE(std::string::npos, r.err.find("Cannot open the store")) << url << "\n" << r.err;
    }
}

// A hook's URL is its credential: a wrong one is named by its scheme, host and port at most.
TEST(CommandLine, AWrongWebhookUrlIsShownWithoutItsPath) {
    struct Case {
        std::string url, shown;
    };
    // The path and the query are both cut off, as either can hold the token. Without a host, the
    // scheme and the slashes are all that is left; without a scheme nothing tells the host from
    // the rest, so the message repeats none of it.
    const std::vector<Case> cases = {
        {"ftp://hooks.example:21/services/T0/B0/Xsecret1", ": ftp://hooks.example:21/\u2026"},
        {"hooks.example/services/T0/B0/Xsecret1", ""},
        {"gopher://hooks.example?token=Xsecret1", ": gopher://hooks.example/\u2026"},
        {"https:///Xsecret1", ": https:///\u2026"},
    };
    for (const Case& c : cases) {
        const RunResult r = run_binary({"/nonexistent", "--webhook", c.url});
        EXPECT_EQ(2, r.status) << c.url;
        // The newline right after the shown part makes sure that nothing more of the URL follows
        // it.
        EXPECT_NE(std::string::npos,
                  r.err.find("VelmoraKIST: error: argument --webhook: not an http:// or https:// URL" + c.shown + "\n"))
            << r.err;
        EXPECT_EQ(std::string::npos, (r.out + r.err).find("Xsecret1")) << r.err;
    }
}

}  // namespace
}  // namespace vk
