#include "app/cli.h"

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
#include "store/pg_conn.h"

namespace vk {

namespace {

enum class OptKind {
    help, version, output, domain, no_geo, no_rdns, no_dns, open, geo_db, no_cache, cache_days, self_contained, json,
    imap, imap_password_file, imap_since, store, since, until, keep_days, drop_points, webhook, metrics,
    alert_exit, pages_per_domain, spf_all_senders
};

struct OptSpec {
    std::string_view name;
    OptKind kind;
    bool takes_value;
};

constexpr std::array<OptSpec, 26> kOptions{{
    {"--help", OptKind::help, false},
    {"--version", OptKind::version, false},
    {"--output", OptKind::output, true},
    {"--domain", OptKind::domain, true},
    {"--no-geo", OptKind::no_geo, false},
    {"--no-rdns", OptKind::no_rdns, false},
    {"--no-dns", OptKind::no_dns, false},
    {"--open", OptKind::open, false},
    {"--geo-db", OptKind::geo_db, true},
    {"--no-cache", OptKind::no_cache, false},
    {"--cache-days", OptKind::cache_days, true},
    {"--self-contained", OptKind::self_contained, false},
    {"--json", OptKind::json, true},
    {"--imap", OptKind::imap, true},
    {"--imap-password-file", OptKind::imap_password_file, true},
    {"--imap-since", OptKind::imap_since, true},
    {"--store", OptKind::store, true},
    {"--since", OptKind::since, true},
    {"--until", OptKind::until, true},
    {"--keep-days", OptKind::keep_days, true},
    {"--drop-points", OptKind::drop_points, true},
    {"--webhook", OptKind::webhook, true},
    {"--metrics", OptKind::metrics, true},
    {"--alert-exit", OptKind::alert_exit, false},
    {"--pages-per-domain", OptKind::pages_per_domain, true},
    {"--spf-all-senders", OptKind::spf_all_senders, false},
}};

// An exact name wins; otherwise a prefix must name exactly one option.
std::variant<const OptSpec*, UsageError> match_option(std::string_view name, std::string_view whole_arg) {
    std::vector<const OptSpec*> hits;
    for (const auto& o : kOptions) {
        if (o.name == name) return &o;
        if (o.name.starts_with(name)) hits.push_back(&o);
    }
    if (hits.size() == 1) return hits.front();
    if (hits.empty()) return UsageError{"unrecognized arguments: " + std::string(whole_arg)};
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
    const std::string_view whole = rest.substr(0, dot);
    const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    auto digits = [](std::string_view d) { return d.find_first_not_of("0123456789") == std::string_view::npos; };
    if (dot == std::string_view::npos) return digits(whole);
    return digits(whole) && !fraction.empty() && digits(fraction);
}

bool looks_like_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-' && !is_negative_number(arg); }

// "-h", "--help" or a prefix of it, wherever it stands before "--", wins over any usage error.
bool asks_for_help(std::span<const std::string> args) {
    for (const std::string& arg : args) {
        if (arg == "--") return false;
        if (arg == "-h") return true;
        if (!arg.starts_with("--") || arg.find('=') != std::string::npos) continue;
        auto matched = match_option(arg, arg);
        if (auto* spec = std::get_if<const OptSpec*>(&matched); spec && (*spec)->kind == OptKind::help) return true;
    }
    return false;
}

// A password in a command line is seen by every user of the machine (ps) and kept in shell histories.
constexpr std::string_view kNoPasswordInUrl = "the URL must not hold a password";

// Why a store URL is refused for the password it holds, saying where that server's password goes instead.
std::optional<std::string> store_url_password_refusal(const std::string& dest) {
    if (dest.starts_with("postgresql://") || dest.starts_with("postgres://")) {
        if (url_password(dest) || !pg::conninfo_secrets(dest).empty())
            return std::string(kNoPasswordInUrl) + "; PostgreSQL reads it from PGPASSWORD or ~/.pgpass";
    } else if (dest.starts_with("clickhouse://") && url_password(dest)) {
        return std::string(kNoPasswordInUrl) + "; give it in VELMORAKIST_CLICKHOUSE_PASSWORD";
    }
    return std::nullopt;
}

std::string local_stamp() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d_%H%M", &tm);
    return buf;
}

}  // namespace

ParseResult parse_args(std::span<const std::string> args) {
    if (asks_for_help(args)) return HelpRequested{};
    CliOptions opts;
    bool have_folder = false;
    bool only_positionals = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (only_positionals || !looks_like_option(arg)) {
            if (have_folder) return UsageError{"unrecognized arguments: " + arg};
            opts.folder = arg;
            have_folder = true;
            continue;
        }
        if (arg == "--") {
            only_positionals = true;
            continue;
        }
        if (arg == "-h") return HelpRequested{};
        if (!arg.starts_with("--")) return UsageError{"unrecognized arguments: " + arg};

        std::string_view name = arg;
        std::optional<std::string> inline_value;
        if (auto eq = arg.find('='); eq != std::string::npos) {
            name = std::string_view(arg).substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        auto matched = match_option(name, arg);
        if (auto* err = std::get_if<UsageError>(&matched)) return *err;
        const OptSpec& spec = *std::get<const OptSpec*>(matched);

        if (spec.kind == OptKind::help) return HelpRequested{};
        if (!spec.takes_value) {
            if (inline_value)
                return UsageError{"argument " + std::string(spec.name) + ": ignored explicit argument '" +
                                  *inline_value + "'"};
        }
        if (spec.kind == OptKind::version) return VersionRequested{};
        std::string value;
        if (spec.takes_value) {
            if (inline_value) {
                value = *inline_value;
            } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
                value = args[++i];
            } else {
                return UsageError{"argument " + std::string(spec.name) + ": expected one argument"};
            }
        }
        switch (spec.kind) {
            case OptKind::output: opts.output = value; break;
            case OptKind::domain: opts.domain = value; break;
            case OptKind::no_geo: opts.no_geo = true; break;
            case OptKind::no_rdns: opts.no_rdns = true; break;
            case OptKind::no_dns: opts.no_dns = true; break;
            case OptKind::spf_all_senders: opts.spf_all_senders = true; break;
            case OptKind::open: opts.open_report = true; break;
            case OptKind::geo_db: opts.geo_db.push_back(value); break;
            case OptKind::no_cache: opts.no_cache = true; break;
            case OptKind::cache_days: {
                // A whole number of days, 0 to 3650; 0 keeps the cache from answering anything.
                const bool digits = !value.empty() && value.size() <= 4 &&
                                    value.find_first_not_of("0123456789") == std::string::npos;
                if (!digits || std::stoi(value) > 3650)
                    return UsageError{"argument --cache-days: invalid value: '" + value + "' (a whole number of days, 0 to 3650)"};
                opts.cache_days = std::stoi(value);
                break;
            }
            case OptKind::self_contained: opts.self_contained = true; break;
            case OptKind::json: opts.json_output = value; break;
            case OptKind::imap: opts.imap = value; break;
            case OptKind::imap_password_file: opts.imap_password_file = value; break;
            case OptKind::imap_since: opts.imap_since = value; break;
            case OptKind::store: opts.store = value; break;
            case OptKind::since: opts.since = value; break;
            case OptKind::until: opts.until = value; break;
            case OptKind::keep_days: {
                const bool digits = !value.empty() && value.size() <= 6 &&
                                    value.find_first_not_of("0123456789") == std::string::npos;
                if (!digits)
                    return UsageError{"argument --keep-days: invalid value: '" + value + "' (a whole number of days)"};
                opts.keep_days = std::stoi(value);
                break;
            }
            case OptKind::drop_points: {
                const bool digits = !value.empty() && value.size() <= 3 &&
                                    value.find_first_not_of("0123456789") == std::string::npos;
                if (!digits || std::stoi(value) < 1 || std::stoi(value) > 100)
                    return UsageError{"argument --drop-points: invalid value: '" + value +
                                      "' (a whole number of percentage points, 1 to 100)"};
                opts.drop_points = std::stoi(value);
                break;
            }
            case OptKind::webhook:
                // A hook's URL is its credential: its path or query is never repeated, nor its user part.
                if (!valid_webhook_url(value)) {
                    const std::string shown = console_safe(url_shown(value));
                    return UsageError{"argument --webhook: not an http:// or https:// URL" +
                                      (shown.empty() ? std::string() : ": " + shown)};
                }
                if (url_password(value))
                    return UsageError{"argument --webhook: the URL must not hold a password (" +
                                      console_safe(url_shown(value)) + ")"};
                opts.webhook = value;
                break;
            case OptKind::metrics: opts.metrics = value; break;
            case OptKind::pages_per_domain: opts.pages_per_domain = value; break;
            case OptKind::alert_exit: opts.alert_exit = true; break;
            case OptKind::help:
            case OptKind::version: break;
        }
    }
    // At most one source: a folder or a mailbox; none only with a store, whose page then comes from it alone.
    if (opts.imap && have_folder) return UsageError{"give a folder or --imap, not both"};
    if (!have_folder && !opts.imap && !opts.store) return UsageError{"the following arguments are required: folder"};
    if (!opts.store && (opts.since || opts.until || opts.keep_days))
        return UsageError{"--since, --until and --keep-days need --store"};
    if (opts.store && opts.store->empty()) return UsageError{"argument --store: expected a file path or URL"};
    if (opts.store) {
        if (auto why = store_url_password_refusal(*opts.store)) return UsageError{"argument --store: " + *why};
    }
    for (const auto& [name, day] : {std::pair{"--since", &opts.since}, std::pair{"--until", &opts.until}})
        if (*day && !valid_day(**day))
            return UsageError{"argument " + std::string(name) + ": not a day in the form YYYY-MM-DD: " + **day};
    if (opts.imap) {
        if (url_password(*opts.imap))
            return UsageError{"argument --imap: " + std::string(kNoPasswordInUrl) +
                              "; give it in VELMORAKIST_IMAP_PASSWORD or --imap-password-file"};
        std::string why;
        if (!parse_imap_url(*opts.imap, why)) return UsageError{"argument --imap: " + why};
    } else if (opts.imap_password_file || opts.imap_since) {
        return UsageError{"--imap-password-file and --imap-since need --imap"};
    }
    if (opts.imap_since && !valid_day(*opts.imap_since))
        return UsageError{"argument --imap-since: not a day in the form YYYY-MM-DD: " + *opts.imap_since};
    return opts;
}

std::string usage_text() {
    return "usage: VelmoraKIST [-h] [--output OUTPUT] [--domain DOMAIN] [--no-geo] [--no-rdns] [--no-dns] [--open] "
           "[--geo-db FILE] [--no-cache] [--cache-days N] [--self-contained] [--json FILE] [--imap URL] "
           "[--imap-password-file FILE] [--imap-since YYYY-MM-DD] [--store DEST] [--since YYYY-MM-DD] "
           "[--until YYYY-MM-DD] [--keep-days N] [--drop-points N] [--webhook URL] [--metrics FILE] "
           "[--alert-exit] [--pages-per-domain DIR] [--spf-all-senders] [folder]\n";
}

std::string help_text() {
    return usage_text() +
           "\n"
           "VelmoraKIST \u2014 DMARC Report Parser. Run without arguments to open the GUI.\n"
           "\n"
           "positional arguments:\n"
           "  folder           Path to folder containing DMARC report files\n"
           "\n"
           "options:\n"
           "  -h, --help       show this help message and exit\n"
           "  --version        show program's version number and exit\n"
           "  --output OUTPUT  Output HTML file path\n"
           "  --domain DOMAIN  Filter to a specific domain\n"
           "  --no-geo         Disable IP geolocation\n"
           "  --no-rdns        Disable reverse DNS lookup\n"
           "  --no-dns         Disable live DNS record check\n"
           "  --open           Open report in browser when done\n"
           "  --geo-db FILE    Locate IPs with this MaxMind DB file (.mmdb) instead of the\n"
           "                   online service; repeat for a city and an ASN database\n"
           "  --no-cache       Neither use nor update the lookup cache\n"
           "  --cache-days N   Reuse cached lookups younger than N days (default 30)\n"
           "  --self-contained\n"
           "                   Embed Chart.js so the page needs no network and loads nothing from elsewhere\n"
           "  --json FILE      Also write the results as JSON (schema 1) to FILE\n"
           "  --imap URL       Read the reports from an IMAP mailbox instead of a folder:\n"
           "                   imaps://USER@HOST[:PORT]/MAILBOX, or imap://... with STARTTLS\n"
           "                   (required); opened read-only. The password comes from\n"
           "                   VELMORAKIST_IMAP_PASSWORD or --imap-password-file\n"
           "  --imap-password-file FILE\n"
           "                   File whose first line is the mailbox's password\n"
           "  --imap-since YYYY-MM-DD\n"
           "                   Only messages of that day or later\n"
           "  --store DEST     Keep every report in a history store (an SQLite file, created on\n"
           "                   first use, or a postgresql:// or clickhouse:// URL): add the\n"
           "                   source's new reports, then build the page from the store.\n"
           "                   Without a folder or --imap, the page comes from the store alone\n"
           "  --since YYYY-MM-DD\n"
           "                   With --store: the page covers reports from that day on\n"
           "  --until YYYY-MM-DD\n"
           "                   With --store: the page covers reports up to that day\n"
           "  --keep-days N    With --store: remove stored reports that ended more than N days ago\n"
           "  --drop-points N  A pass rate at least N points below the 28 days before counts as\n"
           "                   a change (default 5)\n"
           "  --webhook URL    POST what changed as JSON to URL after the page is written\n"
           "                   (nothing when nothing changed)\n"
           "  --metrics FILE   Also write per-domain figures for Prometheus (textfile collector)\n"
           "  --alert-exit     Exit with status 3 when something changed\n"
           "  --pages-per-domain DIR\n"
           "                   Also write DIR/index.html and one page per published domain\n"
           "  --spf-all-senders\n"
           "                   Check live SPF for every envelope-from domain, not only those of the\n"
           "                   domain analysed\n"
           "\n"
           "  --spf-check IP SENDER [--helo NAME]\n"
           "                   Evaluate SENDER's live SPF record for mail from IP (RFC 7208) and print\n"
           "                   the result, the path that decided it and the DNS lookups it took; an\n"
           "                   empty SENDER means postmaster@NAME. Nothing else runs\n";
}

std::string version_text() {
    return std::string("VelmoraKIST ") + PROGRAM_VERSION + "\n";
}

int print_help_and_exit() {
    std::cout << help_text();
    return 0;
}

int run_headless(int argc, char** argv, std::ostream& out, std::ostream& err, std::shared_ptr<const void>* keep_results) {
    std::vector<std::string> args(argv + 1, argv + argc);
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
    const CliOptions& opts = std::get<CliOptions>(parsed);

    std::string folder;
    std::string output;
    try {
        const bool no_folder = opts.imap || (opts.store && opts.folder.empty());
        folder = no_folder ? std::string() : resolve_user_path(opts.folder).string();
        if (opts.output && !opts.output->empty())
            output = resolve_user_path(*opts.output).string();
        else  // a mailbox or a store has no folder to write into: the page goes to the current folder
            output = (std::filesystem::path(no_folder ? resolve_user_path("").string() : folder) /
                      ("dmarc_report_" + local_stamp() + ".html"))
                         .string();
    } catch (const ReportError& e) {
        err << "\n\u2717 Error: " << console_safe(e.what()) << "\n";
        return 1;
    }

    std::string password;
    if (opts.imap) try {
        // Never from the command line, where other users can read it in the process list.
        if (opts.imap_password_file) {
            std::ifstream in(resolve_user_path(*opts.imap_password_file));
            if (!in || !std::getline(in, password)) {
                err << "\n\u2717 Error: cannot read the password file " << resolve_user_path(*opts.imap_password_file).string()
                    << "\n";
                return 1;
            }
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

    auto log_print = [&out](const std::string& text, LogTag) { out << text << std::flush; };
    std::size_t changed = 0;
    try {
        RunOptions run;
        run.folder = folder;
        run.output = output;
        run.domain = opts.domain;
        run.no_geo = opts.no_geo;
        run.no_rdns = opts.no_rdns;
        run.no_dns = opts.no_dns;
        run.spf_all_senders = opts.spf_all_senders;
        run.geo_db = opts.geo_db;
        run.no_cache = opts.no_cache;
        run.cache_days = opts.cache_days;
        run.self_contained = opts.self_contained;
        run.json_output = opts.json_output.value_or("");
        run.imap_url = opts.imap.value_or("");
        run.imap_password = std::move(password);
        run.imap_since = opts.imap_since;
        run.store = opts.store.value_or("");
        run.since = opts.since;
        run.until = opts.until;
        run.keep_days = opts.keep_days;
        run.track_changes = opts.alert_exit;
        run.drop_points = opts.drop_points;
        run.webhook_url = opts.webhook.value_or("");
        run.metrics_output = opts.metrics.value_or("");
        run.pages_dir = opts.pages_per_domain.value_or("");
        RunOutcome outcome = run_report(run, log_print);
        changed = outcome.changes.size();
        if (keep_results) *keep_results = std::move(outcome.results);
    } catch (const ReportError& e) {
        out.flush();
        err << "\n\u2717 Error: " << console_safe(e.what()) << "\n";
        return 1;
    } catch (const NoReportFilesError&) {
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
    return opts.alert_exit && changed > 0 ? EXIT_CHANGES : 0;
}

}  // namespace vk
