#include "app/pipeline.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <thread>

#include "common/dates.h"
#include "common/errors.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/url_secrets.h"
#include "analysis/aggregate.h"
#include "analysis/impact.h"
#include "analysis/summary.h"
#include "analysis/recommendations.h"
#include "analysis/senders.h"
#include "analysis/spf_advice.h"
#include "enrich/cache.h"
#include "enrich/dns_records.h"
#include "enrich/geo.h"
#include "enrich/geo_db.h"
#include "enrich/http.h"
#include "enrich/rdns.h"
#include "enrich/resolver.h"
#include "enrich/settings.h"
#include "enrich/webhook.h"
#include "enrich/spf.h"
#include "ingest/domains.h"
#include "ingest/imap.h"
#include "ingest/load.h"
#include "report/fragments.h"
#include "report/changes_out.h"
#include "report/html.h"
#include "report/metrics.h"
#include "report/results_json.h"
#include "report/write.h"
#include "app/domain_pages.h"
#include "store/store.h"

namespace vk {

namespace {

constexpr std::chrono::milliseconds STOP_CHECK{100};
// The live SPF check asks per IP only what its record's macros need; this bounds a run of hostile reports.
constexpr std::size_t MAX_LIVE_SPF_IPS = 5000;

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::string lower_domain(std::string_view s) {
    while (!s.empty() && (s.front() == '@' || s.front() == ' ')) s.remove_prefix(1);
    return lower_ascii(s);
}

// Every IP that failed SPF in the reports, checked against the live record of its envelope-from domain, and the
// filter domain's SPF tree into `dns_records`. Only envelope-from domains of the analysed organisation are checked
// unless `all_senders`: anyone else's record is written by whoever sent the report, and could make every IP a query
// of their own naming.
SpfLiveMap check_live_spf(const AggregateResult& agg, const std::string& domain, bool all_senders,
                          DnsRecords& dns_records, LookupCache* cache, const std::atomic<bool>* cancel,
                          const std::function<void(const std::string&, LogTag)>& log) {
    std::set<std::string> own{org_domain(domain)};
    for (const auto& [published, stats] : agg.by_domain) own.insert(org_domain(published));
    std::vector<SpfQuery> queries;
    std::size_t skipped = 0, foreign = 0;
    for (const auto& [ip, s] : agg.by_ip) {
        if (s.count - s.spf_pass <= 0) continue;
        if (queries.size() >= MAX_LIVE_SPF_IPS) {
            ++skipped;
            continue;
        }
        std::string from, first;
        for (std::string_view e : s.envelope_froms) {
            const std::string d = lower_domain(e);
            if (d.empty()) continue;
            if (first.empty()) first = d;
            if (all_senders || own.count(org_domain(d))) {
                from = d;
                break;
            }
        }
        if (from.empty() && !first.empty()) {
            ++foreign;
            continue;
        }
        if (from.empty()) from = lower_domain(domain);
        queries.push_back(SpfQuery{ip, from, from, ""});
    }
    log("\nChecking SPF live for " + std::to_string(queries.size()) + " IP(s) that failed it\u2026", LogTag::none);
    if (foreign)
        log("  " + std::to_string(foreign) + " IP(s) sending for another domain's envelope-from not checked "
                "(--spf-all-senders checks them)",
            LogTag::none);
    if (skipped)
        log("  \u26a0  " + std::to_string(skipped) + " more IP(s) not checked (at most " +
                std::to_string(MAX_LIVE_SPF_IPS) + " per run)",
            LogTag::yellow);
    ResolverConfig cfg = resolver_config();
    if (!cfg.problem.empty()) log("  \u26a0  " + console_safe(cfg.problem), LogTag::yellow);
    cfg.max_queries = SPF_QUERIES_PER_RUN;
    cfg.max_answer_bytes = SPF_ANSWER_BYTES_PER_RUN;
    Resolver resolver(cfg, cancel);
    // The tree walk and the checks share the stage's time limit.
    const SpfLimits limits;
    resolver.set_deadline(std::chrono::steady_clock::now() + limits.time_limit);
    if (!resolver.problem().empty()) {
        log("  \u26a0  Live SPF check skipped: " + console_safe(resolver.problem()), LogTag::yellow);
        return {};
    }
    resolver.use_cache(cache);
    const SpfTreeNode tree = spf_tree(lower_domain(domain), resolver);
    log("  SPF tree : " + std::to_string(tree.cost) + " DNS lookup(s), " + std::to_string(tree.void_lookups) +
            " void",
        LogTag::none);
    if (tree.cost > 10 || tree.void_lookups > 2)
        log("  \u26a0  More than 10 lookups or 2 void lookups: receivers give permerror for every message",
            LogTag::yellow);
    dns_records.spf_tree = tree;
    const std::vector<SpfOutcome> outcomes = check_hosts(queries, resolver, limits);
    SpfLiveMap live;
    OrderedMap<std::string, std::size_t> tally;
    std::size_t unchecked = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        ++tally[std::string(spf_result_word(outcomes[i].result))];
        if (outcomes[i].problem == SPF_BUDGET_SPENT) ++unchecked;
        live.insert_or_assign(queries[i].ip,
                              SpfLiveIp{cut_text(queries[i].domain, SHOWN_RECORD_CODE_POINTS), outcomes[i]});
    }
    std::string counts;
    for (const auto& [word, n] : tally) counts += (counts.empty() ? "" : ", ") + word + " " + std::to_string(n);
    if (!counts.empty()) log("  Live SPF : " + counts, LogTag::none);
    if (unchecked || resolver.budget_spent())
        log("  \u26a0  Lookup budget spent: " + std::to_string(unchecked) + " IP(s) not checked (at most " +
                group_thousands(static_cast<std::int64_t>(SPF_QUERIES_PER_RUN)) + " DNS queries and " +
                std::to_string(SPF_ANSWER_BYTES_PER_RUN >> 20) + " MiB of answers per run, " +
                group_thousands(static_cast<std::int64_t>(limits.queries_per_domain)) + " and " +
                std::to_string(limits.answer_bytes_per_domain >> 20) + " MiB per envelope-from domain)",
            LogTag::yellow);
    return live;
}

// Senders named per key; a key that hundreds of IPs use is named by its first few.
constexpr std::size_t MAX_SIGNERS_SHOWN = 10;

// The key names of the reports' signatures at `domain` or below it, each with the senders that used its selector;
// at most MAX_DKIM_SELECTORS, most used first. A d= outside the domain is someone else's key, named by the reporter.
std::vector<DkimKeyCheck> dkim_key_checks(const AggregateResult& agg, std::span<const SenderGroup> groups,
                                          const std::string& domain, std::size_t& left_out) {
    const std::string own = lower_domain(domain);
    // The run's key names at the domain, by their selector: an IP signs with a key when it used its selector.
    std::map<std::string, std::vector<std::string>, std::less<>> by_selector;
    for (const std::string& name : agg.dkim_keys) {
        const std::size_t at = name.rfind("._domainkey.");
        if (at == 0 || at == std::string::npos) continue;
        const std::string_view d = std::string_view(name).substr(at + 12);
        if (d != own && !(d.size() > own.size() && d.ends_with(own) && d[d.size() - own.size() - 1] == '.')) continue;
        by_selector[name.substr(0, at)].push_back(name);
    }
    OrderedMap<std::string, std::pair<std::int64_t, std::vector<std::string>>> names;
    for (const SenderGroup& g : groups)
        for (const std::string& ip : g.ips) {
            const auto it = agg.by_ip.find(ip);
            if (it == agg.by_ip.end()) continue;
            for (std::string_view selector : it->second.dkim_selectors) {
                const auto keys = by_selector.find(lower_ascii(selector));
                if (keys == by_selector.end()) continue;
                for (const std::string& name : keys->second) {
                    auto& [count, signers] = names[name];
                    count = sat_add(count, it->second.count);
                    // The unknown group lumps unrelated IPs together: each of them is named by its address.
                    const std::string& signer = g.category == "unknown" ? ip : g.name;
                    if (signers.size() < MAX_SIGNERS_SHOWN &&
                        std::find(signers.begin(), signers.end(), signer) == signers.end())
                        signers.push_back(signer);
                }
            }
        }
    std::vector<std::pair<std::string, std::pair<std::int64_t, std::vector<std::string>>>> ranked(names.begin(),
                                                                                                   names.end());
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& x, const auto& y) { return x.second.first > y.second.first; });
    left_out = ranked.size() > MAX_DKIM_SELECTORS ? ranked.size() - MAX_DKIM_SELECTORS : 0;
    if (left_out) ranked.resize(MAX_DKIM_SELECTORS);
    std::vector<DkimKeyCheck> checks;
    for (auto& [name, seen] : ranked) {
        const std::size_t at = name.rfind("._domainkey.");
        DkimKeyCheck& c = checks.emplace_back();
        c.selector = name.substr(0, at);
        c.domain = name.substr(at + 12);
        c.signers = std::move(seen.second);
    }
    return checks;
}

// The resolver of one of the record checks: at most `max_queries` questions and 10 s, the lookup cache shared;
// none, with the check's "skipped" line, when it cannot start.
std::unique_ptr<Resolver> record_check_resolver(std::size_t max_queries, std::string_view check, LookupCache* cache,
                                                const std::atomic<bool>* cancel,
                                                const std::function<void(const std::string&, LogTag)>& log) {
    ResolverConfig cfg = resolver_config();
    cfg.max_queries = max_queries;
    auto resolver = std::make_unique<Resolver>(cfg, cancel);
    resolver->set_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (!resolver->problem().empty()) {
        log("  \u26a0  " + std::string(check) + " check skipped: " + console_safe(resolver->problem()), LogTag::yellow);
        return nullptr;
    }
    resolver->use_cache(cache);
    return resolver;
}

// Looks up the keys the reports' signatures at the filter domain name, with the resolver the live SPF check uses.
void check_dkim_keys(const AggregateResult& agg, std::span<const SenderGroup> groups, const std::string& domain,
                     DnsRecords& dns_records, LookupCache* cache, const std::atomic<bool>* cancel,
                     const std::function<void(const std::string&, LogTag)>& log) {
    std::size_t left_out = 0;
    std::vector<DkimKeyCheck> checks = dkim_key_checks(agg, groups, domain, left_out);
    if (checks.empty()) return;
    log("\nChecking " + std::to_string(checks.size()) + " DKIM key(s)\u2026", LogTag::none);
    if (left_out)
        log("  \u26a0  " + std::to_string(left_out) + " more selector(s) not looked up (at most " +
                std::to_string(MAX_DKIM_SELECTORS) + " per run)",
            LogTag::yellow);
    const std::unique_ptr<Resolver> resolver =
        record_check_resolver(MAX_DKIM_SELECTORS, "DKIM key", cache, cancel, log);
    if (!resolver) return;
    look_up_dkim_keys(checks, *resolver);
    if (cancel && cancel->load()) throw RunCancelled();
    OrderedMap<std::string, std::size_t> tally;
    for (const DkimKeyCheck& c : checks) ++tally[c.status];
    std::string counts;
    for (const auto& [word, n] : tally) counts += (counts.empty() ? "" : ", ") + word + " " + std::to_string(n);
    log("  DKIM keys: " + counts, LogTag::none);
    dns_records.dkim_keys = std::move(checks);
}

// Reads the domain's DMARC records as receivers do, and for each report address at another organisation looks up
// the authorisation record without which receivers send it nothing.
void check_dmarc_record(const std::string& domain, DnsRecords& dns_records, LookupCache* cache,
                        const std::atomic<bool>* cancel, const std::function<void(const std::string&, LogTag)>& log) {
    const std::string own = lower_domain(domain);
    const std::unique_ptr<Resolver> found =
        record_check_resolver(1 + MAX_REPORT_ADDRESSES, "DMARC record", cache, cancel, log);
    if (!found) return;
    Resolver& resolver = *found;
    const std::string name = "_dmarc." + own;
    resolver.ask(DnsType::txt, name);
    resolver.run();
    if (cancel && cancel->load()) throw RunCancelled();
    const DnsAnswer* answer = resolver.answer(DnsType::txt, name);
    if (!answer || answer->status == DnsStatus::failed || answer->status == DnsStatus::cancelled) return;
    DmarcRecordCheck check = check_dmarc_records(answer->status == DnsStatus::ok ? answer->records
                                                                                 : std::vector<std::string>{});
    if (!check.problem.empty())
        log("  \u26a0  Receivers ignore the DMARC record: " + console_safe(check.problem), LogTag::yellow);
    std::vector<ReportAddress> addresses = report_addresses(check);
    for (ReportAddress& a : addresses) a.external = org_domain(a.domain) != org_domain(own);
    look_up_report_authorisations(addresses, own, resolver);
    if (cancel && cancel->load()) throw RunCancelled();
    for (const ReportAddress& a : addresses)
        if (a.status == "missing")
            log("  \u26a0  " + console_safe(a.domain) + " has not agreed to take " + console_safe(own) +
                    "'s reports (no " + console_safe(own + "._report._dmarc." + a.domain) + "): " + a.tag +
                    " reports to " + console_safe(a.address) + " go nowhere",
                LogTag::yellow);
    dns_records.dmarc_check = std::move(check);
    dns_records.report_addresses = std::move(addresses);
}

/// One place reports are read from: a folder, or a mailbox in its place.
struct RunSource {
    std::filesystem::path folder;
    std::optional<ImapOptions> imap;
};

/// The period as the header shows it.
std::string period_text(const std::optional<std::string>& since, const std::optional<std::string>& until) {
    if (!since && !until) return "everything stored";
    if (!until) return "from " + *since;
    if (!since) return "until " + *until;
    return *since + " to " + *until;
}

// The settings a run cannot go on with, in the pipeline's words; the rest are the command line's to refuse.
void throw_if_unrunnable(const RunOptions& opts) {
    using Kind = OptionProblem::Kind;
    const std::vector<OptionProblem> problems = validate(opts);
    const OptionProblem* p = first_problem(
        problems, {Kind::not_a_day, Kind::period_order, Kind::negative_keep_days, Kind::webhook_url});
    if (!p) return;
    switch (p->kind) {
        case Kind::not_a_day: throw ReportError("Not a day (YYYY-MM-DD): " + console_safe(p->value));
        case Kind::period_order:
            throw ReportError("The period ends before it starts: " + *opts.since + " to " + *opts.until);
        case Kind::negative_keep_days: throw ReportError("--keep-days needs a number of days of 0 or more");
        default: throw ReportError("Not a webhook URL (http:// or https://): " + console_safe(url_shown(p->value)));
    }
}

/// What the stages of one run share: its options, where its lines go and how it stops.
struct RunContext {
    const RunOptions& opts;
    std::ostream& out;  // the stages' own lines
    std::function<void(const std::string&, LogTag)> log;
    const std::atomic<bool>* cancel = nullptr;
    bool has_filter = false;

    void line(const std::string& text, LogTag tag = LogTag::none) const { log(text, tag); }
    // A cancelled run stops between stages, the loader between files, and the network stages within their waits
    // and requests.
    void stop_if_cancelled() const {
        if (cancel && cancel->load()) throw RunCancelled();
    }
};

/// A run's options checked and its paths resolved, before anything is read.
struct RunPlan {
    std::vector<RunSource> sources;
    std::filesystem::path output_path, json_path, metrics_path;
    std::unique_ptr<GeoDatabases> geo_dbs;
    bool track = false;             // whether the changes are looked for
    std::int64_t window_end = 0;    // the changes' window ends here (seconds)
    ChangeThresholds limits;
};

/// Checks the options, in the order the user meets them; throws ReportError for the first that cannot be used.
RunPlan plan_run(const RunContext& run, std::chrono::system_clock::time_point run_start) {
    const RunOptions& opts = run.opts;
    RunPlan plan;
    // The sources: a folder, or the mailbox that takes its place; with a store, possibly none at all.
    const bool with_store = !opts.store.empty();
    if (!opts.imap_url.empty()) {
        std::string why;
        std::optional<ImapSource> source = parse_imap_url(opts.imap_url, why);
        if (!source) throw ReportError("Not an IMAP mailbox URL: " + why);
        plan.sources.push_back({{}, ImapOptions{std::move(*source), opts.imap_password, opts.imap_since}});
        plan.sources.back().imap->cancel = run.cancel;
    } else if (!with_store || !opts.folder.empty()) {
        const std::filesystem::path folder = resolve_user_path(opts.folder);
        std::error_code ec;
        if (!std::filesystem::exists(folder, ec)) throw ReportError("Folder not found: " + folder.string());
        if (!std::filesystem::is_directory(folder, ec)) throw ReportError("Not a folder: " + folder.string());
        plan.sources.push_back({folder, std::nullopt});
    }
    throw_if_unrunnable(opts);
    // The changes' window ends with the --until day, else now.
    plan.track = opts.track_changes || with_store || !opts.webhook_url.empty() || !opts.metrics_output.empty();
    plan.window_end = std::chrono::duration_cast<std::chrono::seconds>(run_start.time_since_epoch()).count();
    if (opts.until) {
        const std::optional<std::int64_t> end = end_of_day(*opts.until);
        if (!end) throw ReportError("Not a day (YYYY-MM-DD): " + console_safe(*opts.until));
        plan.window_end = *end;
    }
    plan.limits.drop_points = opts.drop_points;
    // An output that cannot be written is told now, not after the whole analysis.
    plan.output_path = resolve_user_path(opts.output);
    if (!opts.json_output.empty()) plan.json_path = resolve_user_path(opts.json_output);
    if (!opts.metrics_output.empty()) plan.metrics_path = resolve_user_path(opts.metrics_output);
    for (const std::filesystem::path& target : {plan.output_path, plan.json_path, plan.metrics_path}) {
        if (target.empty()) continue;
        if (const std::string why = write_blocker(target); !why.empty())
            throw ReportError("Cannot write " + target.string() + ": " + why);
    }
    // Local databases are checked before anything is read, so a wrong path costs nothing.
    if (!opts.no_geo && !opts.geo_db.empty()) {
        std::vector<std::string> files;
        for (const auto& f : opts.geo_db) files.push_back(resolve_user_path(f).string());
        try {
            plan.geo_dbs = std::make_unique<GeoDatabases>(files);
        } catch (const GeoDbError& e) {
            throw ReportError(e.what());
        }
    }
    return plan;
}

/// The run's opening lines: where it reads, where it writes, and which lookups it makes.
void log_header(const RunContext& run, const RunPlan& plan, const Store* store) {
    const RunOptions& opts = run.opts;
    const std::string sep = repeat("\u2500", 54);
    run.line(sep, LogTag::dim);
    run.line("  VelmoraKIST \u2014 DMARC Report Parser", LogTag::accent);
    run.line(sep, LogTag::dim);
    for (const RunSource& source : plan.sources)
        if (source.imap)
            run.line("  Mailbox: " + shown_url(source.imap->source) +
                     (source.imap->since ? " (since " + *source.imap->since + ")" : ""));
        else
            run.line("  Folder : " + console_safe(source.folder.string()));
    if (store)
        run.line("  Store  : " + console_safe(store->shown()) + " (" + period_text(opts.since, opts.until) + ")");
    run.line("  Domain : " + (run.has_filter ? console_safe(*opts.domain) : std::string("(all)")));
    run.line("  Output : " + console_safe(opts.output));
    const std::string geo_source = plan.geo_dbs ? "local: " + console_safe(plan.geo_dbs->names()) : geo_host();
    run.line("  Geo    : " + (opts.no_geo ? std::string("off") : "on (" + geo_source + ")"));
    run.line(std::string("  rDNS   : ") + (opts.no_rdns ? "off" : "on"));
    run.line("  DNS    : " + (opts.no_dns ? std::string("off") : "on (" + dns_host() + ")"));
    run.line(sep, LogTag::dim);
}

/// Reads the sources into the store, one transaction per file or message, and takes out the reports past
/// --keep-days. The domain filter applies when the figures are read from the store.
void import_sources(const RunContext& run, const RunPlan& plan, Store& store) {
    std::ostream& out = run.out;
    LoadHooks hooks;
    std::size_t added = 0;
    hooks.skip = [&store](const FileSource& file) { return store.file_read(file); };
    hooks.read_up_to = [&store](const MailboxSource& mailbox) { return store.highest_uid(mailbox); };
    // A source the store refuses for its content fails alone, with its own line.
    store.tell_refused([&out, &added](const std::string& line, std::size_t reports) {
        out << line << '\n';
        added -= std::min(added, reports);
    });
    hooks.retry = [&store](const MailboxSource& mailbox) { return store.failed_uids(mailbox); };
    hooks.failed = [&store](const MessageSource& message) { return store.keep_failed(message); };
    hooks.file_done = [&store, &added](FileReports& file) {
        std::vector<LoadedReport> counted;
        for (LoadedReport& r : file.reports)
            if (!r.duplicate) counted.push_back(std::move(r));
        added += store.import(file.source, counted);
    };
    const RecordSink drop = [](std::vector<ReportRecord>&) {};
    for (const RunSource& source : plan.sources) {
        LoadCounts counts;
        try {
            counts = source.imap ? load_imap_each(*source.imap, std::nullopt, drop, out, hooks)
                                 : load_folder_each(source.folder, std::nullopt, drop, out, run.opts.workers,
                                                    run.cancel, hooks);
        } catch (const NoReportFilesError&) {
            // An empty source adds nothing; the page still comes from what the store holds.
        }
        store.flush();
        out.flush();
        run.line("\nStore: " + group_thousands(static_cast<std::int64_t>(added)) + " new report(s) added to " +
                 console_safe(store.shown()) + "; " + group_thousands(static_cast<std::int64_t>(counts.skipped)) +
                 (source.imap ? " message(s)" : " file(s)") + " already read were skipped");
        added = 0;
    }
    if (run.opts.keep_days) {
        const std::size_t removed = store.remove_ended_before(days_ago_utc(*run.opts.keep_days));
        run.line("Store: " + group_thousands(static_cast<std::int64_t>(removed)) +
                 " report(s) that ended more than " + std::to_string(*run.opts.keep_days) + " day(s) ago removed");
    }
}

/// The run's figures: from the store over the period once the sources are in it, else from the sources as they
/// are read, each file's records aggregated as they come so that no record outlives its file.
RunFigures read_figures(const RunContext& run, const RunPlan& plan, Store* store) {
    const RunOptions& opts = run.opts;
    run.stop_if_cancelled();
    FigureWants wants;
    wants.per_domain = !opts.pages_dir.empty();
    if (plan.track) {
        const std::int64_t last_day = day_number(plan.window_end);
        wants.facts = FactsWindow{first_compared_day(last_day, plan.limits), last_day};
    }
    wants.cancel = run.cancel;
    if (!store) {
        RecordFigures built(wants);
        const RecordSink sink = [&built](std::vector<ReportRecord>& records) { built.add(records); };
        const RunSource& source = plan.sources.front();
        const LoadCounts loaded = source.imap ? load_imap_each(*source.imap, opts.domain, sink, run.out)
                                              : load_folder_each(source.folder, opts.domain, sink, run.out,
                                                                 opts.workers, run.cancel);
        run.out.flush();
        return built.finish(loaded.file_count, loaded.record_count);
    }
    import_sources(run, plan, *store);
    run.stop_if_cancelled();
    RunFigures figures = store->figures({opts.since, opts.until, opts.domain}, wants);
    if (run.has_filter)
        run.out << "\nFiltered to '" << console_safe(*opts.domain) << "': " << figures.record_count << " record(s)\n";
    run.out.flush();
    return figures;
}

/// The run's totals in a few lines.
void log_figures(const RunContext& run, const RunFigures& figures) {
    run.stop_if_cancelled();
    const AggregateResult& agg = figures.aggregate;
    run.line("\nAggregating " + std::to_string(figures.record_count) + " records\u2026");
    const Totals& t = agg.totals;
    run.line("  Messages   : " + group_thousands(t.messages));
    run.line("  DMARC Pass : " + group_thousands(t.pass) + "   Fail: " + group_thousands(t.fail));
    run.line("  SPF aligned: " + group_thousands(t.spf_aligned) +
             "   DKIM aligned: " + group_thousands(t.dkim_aligned));
    run.line("  Unique IPs : " + std::to_string(agg.by_ip.size()));
    std::string domains;
    for (const auto& [name, stats] : agg.by_domain) domains += (domains.empty() ? "" : ", ") + console_safe(name);
    run.line("  Domains    : " + domains);
    if (figures.undated_reports > 0) run.line("  \u26a0  " + undated_line(figures.undated_reports), LogTag::yellow);
}

/// What the run learnt about its IPs, with the cache and the waits that the later network stages use too.
struct Lookups {
    std::vector<std::string> unique_ips;
    std::unique_ptr<LookupCache> cache;
    SleepFn nap;  // a wait that a stop cuts short; empty: the plain wait
    GeoMap geo;
    RdnsMap rdns;
    Identification identified = Identification::done;
};

/// Places and names the run's IPs.
Lookups look_up(const RunContext& run, const RunPlan& plan, const AggregateResult& agg) {
    const RunOptions& opts = run.opts;
    Lookups found;
    found.unique_ips.reserve(agg.by_ip.size());
    for (const auto& [ip, stats] : agg.by_ip) found.unique_ips.push_back(ip);
    // The cache only saves asking again; when it cannot be had the run asks everything.
    const std::filesystem::path cache_dir = default_cache_dir();
    if (!opts.no_cache && !cache_dir.empty() &&
        ((!opts.no_geo && !plan.geo_dbs) || !opts.no_rdns || (!opts.no_dns && run.has_filter)))
        found.cache = LookupCache::open(cache_dir / "lookups.sqlite", opts.cache_days, run.out);
    // A stop during the service's rate-limit waits (up to a minute) takes effect within a moment.
    if (run.cancel)
        found.nap = [&run](std::chrono::milliseconds d) {
            const auto until = std::chrono::steady_clock::now() + d;
            for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
                run.stop_if_cancelled();
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, STOP_CHECK));
            }
            run.stop_if_cancelled();
        };
    run.stop_if_cancelled();
    if (!opts.no_geo && plan.geo_dbs) {
        found.geo = geolocate_local(found.unique_ips, *plan.geo_dbs, run.out);
    } else if (!opts.no_geo) {
        try {
            // Waits for the service's rate limit can be long: they are told in the window too.
            found.geo = geolocate(found.unique_ips, geo_host(), run.out, found.nap, found.cache.get(),
                                  [&run](const std::string& line) { run.line(line); }, run.cancel);
        } catch (const RunCancelled&) {
            throw;
        } catch (const HttpCancelled&) {
            throw RunCancelled();
        } catch (const std::exception& e) {
            run.line(std::string("  \u26a0  Geolocation failed: ") + console_safe(e.what()), LogTag::yellow);
            found.geo = GeoMap{};
        }
        run.out.flush();
    }
    run.stop_if_cancelled();
    if (!opts.no_rdns) {
        found.rdns = rdns_lookup(found.unique_ips, run.out, found.cache.get(), resolver_config(), nullptr, run.cancel);
        run.out.flush();
    }
    found.identified = identification(!opts.no_geo, !opts.no_rdns, found.unique_ips, found.geo, found.rdns);
    return found;
}

/// What the run made of its figures: the senders, the live records of the filter domain, and the advice.
struct Analysis {
    std::vector<SenderGroup> groups;
    DnsRecords dns_records;
    SpfLiveMap spf_live;
    std::vector<DomainImpact> impact;
    std::vector<Recommendation> recs;
};

/// Groups the senders, looks up the filter domain's records (and its SPF against the IPs that failed it), and
/// judges the domains.
Analysis analyse(const RunContext& run, AggregateResult& agg, const Lookups& lookups) {
    const RunOptions& opts = run.opts;
    Analysis a;
    run.stop_if_cancelled();
    run.line("\nIdentifying senders\u2026");
    a.groups = build_sender_groups(agg, lookups.geo, lookups.rdns);
    for (std::size_t i = 0; i < a.groups.size() && i < 8; ++i) {
        const SenderGroup& g = a.groups[i];
        run.line("  " + g.emoji + " " + pad_right(console_safe(g.name), 30) + " " +
                 pad_left(group_thousands(g.count), 8) + " msgs  " + std::to_string(g.pass_pct) + "% pass  " +
                 std::to_string(g.ip_count) + " IP(s)");
    }
    if (a.groups.size() > 8) run.line("  \u2026 and " + std::to_string(a.groups.size() - 8) + " more");

    run.stop_if_cancelled();
    if (!opts.no_dns && run.has_filter) {
        const std::string& domain = *opts.domain;
        run.line("\nFetching DNS records for " + console_safe(domain) + "\u2026");
        try {
            a.dns_records = fetch_dns_records(opts.domain, dns_host(), run.cancel);
        } catch (const HttpCancelled&) {
            throw RunCancelled();
        }
        auto show = [](const std::string& v) {
            std::string cut(cp_prefix(v, 80));
            return console_safe(cut) + (cp_len(v) > 80 ? "\u2026" : "");
        };
        auto failed = [&](const std::string& name, const std::string& reason) {
            run.line("  \u26a0  DNS lookup failed for " + console_safe(name) + ": " + console_safe(reason),
                     LogTag::yellow);
        };
        const DnsRecords& d = a.dns_records;
        if (d.spf_failure) failed(domain, *d.spf_failure);
        if (d.spf && !d.spf->empty()) run.line("  SPF  : " + show(*d.spf));
        if (d.dmarc_failure) failed("_dmarc." + domain, *d.dmarc_failure);
        if (d.dmarc && !d.dmarc->empty()) run.line("  DMARC: " + show(*d.dmarc));
    }

    // The live SPF record against the IPs that failed it; only a record that was found is worth walking.
    run.stop_if_cancelled();
    if (!opts.no_dns && run.has_filter && a.dns_records.spf && !a.dns_records.spf->empty()) {
        a.spf_live = check_live_spf(agg, *opts.domain, opts.spf_all_senders, a.dns_records, lookups.cache.get(),
                                    run.cancel, run.log);
        apply_live_spf(agg, a.groups, a.spf_live, a.dns_records);
    }
    if (!opts.no_dns && run.has_filter)
        check_dmarc_record(*opts.domain, a.dns_records, lookups.cache.get(), run.cancel, run.log);
    if (!opts.no_dns && run.has_filter)
        check_dkim_keys(agg, a.groups, *opts.domain, a.dns_records, lookups.cache.get(), run.cancel, run.log);
    return a;
}

/// The impact of p=reject and the recommendations, with the live SPF check's, for the console and the page.
void judge(const RunContext& run, const AggregateResult& agg, Analysis& a, const std::string& domain_shown,
           Identification identified) {
    run.stop_if_cancelled();
    run.line("\nBuilding recommendations\u2026");
    PageVerdicts verdicts = page_verdicts(agg, a.groups, a.dns_records, domain_shown, identified);
    a.impact = std::move(verdicts.impact);
    a.recs = std::move(verdicts.recs);
    if (!a.spf_live.empty() || a.dns_records.spf_tree || !a.dns_records.dkim_keys.empty() ||
        a.dns_records.dmarc_check) {
        for (Recommendation& r : live_spf_recommendations(a.groups, a.spf_live, a.dns_records))
            a.recs.push_back(std::move(r));
        for (Recommendation& r : dkim_key_recommendations(a.dns_records)) a.recs.push_back(std::move(r));
        for (Recommendation& r : dmarc_record_recommendations(a.dns_records)) a.recs.push_back(std::move(r));
        std::stable_sort(a.recs.begin(), a.recs.end(),
                         [](const Recommendation& x, const Recommendation& y) { return x.priority < y.priority; });
    }
    for (const Recommendation& r : a.recs) {
        const char* icon = r.priority == 1 ? "\U0001F534" : r.priority == 2 ? "\U0001F7E1" : "\U0001F535";
        run.line(std::string("  ") + icon + " " + console_safe(r.title));
    }
    for (const DomainImpact& d : a.impact) run.line(console_safe(impact_line(d)));
}

/// Whether this run's lookups of the filter domain's records were both answered, so that they can be compared
/// with, and kept for, the next run.
bool records_answered(const DnsRecords& d) { return !d.empty() && !d.spf_failure && !d.dmarc_failure; }

/// What changed: the sources' names come from this run's senders, the records from its lookup.
std::vector<Change> find_run_changes(const RunContext& run, const RunPlan& plan, CollectedFacts& facts,
                                     const Analysis& a, Store* store) {
    facts.last_report.reset();
    ChangeInput input;
    input.reports = std::move(facts.reports);
    input.sources = std::move(facts.sources);
    facts.source_at.clear();
    facts.ip_ids.clear();
    facts.slot_ids.clear();
    for (const SenderGroup& g : a.groups)
        for (const std::string& ip : g.ips) input.sender_of.emplace(ip, g.name);
    input.domain = run.opts.domain;
    input.window_end = plan.window_end;
    // Records are compared with what the last run kept only when both of this run's queries were answered.
    if (store && records_answered(a.dns_records)) {
        input.dns_domain = *run.opts.domain;
        input.dns_now = SeenRecords{a.dns_records.spf, a.dns_records.dmarc};
        if (const std::optional<SeenDns> before = store->dns_seen(*run.opts.domain))
            input.dns_before = SeenRecords{before->spf, before->dmarc};
    }
    std::vector<Change> changes = find_changes(input, plan.limits);
    facts.reports = std::move(input.reports);
    return changes;
}

/// The changes in a few lines.
void log_changes(const RunContext& run, const std::vector<Change>& changes) {
    run.line("\nWhat changed\u2026");
    for (const Change& c : changes) run.line(change_line(c), LogTag::yellow);
    if (changes.empty()) run.line("  Nothing changed.");
}

/// Writes the page, and the JSON document and the metrics when asked; returns the page's generation time.
std::string write_files(const RunContext& run, const RunPlan& plan, const RunFigures& figures, const Lookups& lookups,
                        const Analysis& analysis, const std::vector<Change>* changes,
                        const std::string& effective_domain) {
    const RunOptions& opts = run.opts;
    const AggregateResult& agg = figures.aggregate;
    run.stop_if_cancelled();
    run.line("\nBuilding HTML \u2192 " + console_safe(plan.output_path.string()));
    // The results document is written on a second core while the page is built: both only read the results. It is
    // streamed to its file, as a year of IPs makes tens of megabytes.
    const std::string generated = generated_text(std::chrono::system_clock::now());
    const DnsRecords& dns_records = analysis.dns_records;
    const RunResults results{effective_domain, generated, figures.report_count, figures.record_count, agg,
                             lookups.geo, lookups.rdns, analysis.groups, analysis.recs, analysis.impact, changes,
                             dns_records.spf_tree ? &analysis.spf_live : nullptr,
                             dns_records.spf_tree ? &*dns_records.spf_tree : nullptr, &dns_records,
                             figures.undated_reports};
    std::future<void> json_written;
    if (!plan.json_path.empty())
        json_written = std::async(std::launch::async, [&results, &plan] {
            write_file_atomic(plan.json_path, [&results](const std::function<void(std::string_view)>& write) {
                write_results_json(results, write);
            });
        });
    build_html(results, plan.output_path, opts.self_contained);
    if (json_written.valid()) {
        run.line("Writing JSON \u2192 " + console_safe(plan.json_path.string()));
        json_written.get();
    }
    if (!plan.metrics_path.empty()) {
        run.line("Writing metrics \u2192 " + console_safe(plan.metrics_path.string()));
        // Metrics turn the changes on: they are there.
        write_file_atomic(plan.metrics_path, metrics_text(agg, *changes, figures.facts.reports));
    }
    return generated;
}

/// Posts the changes to the webhook; one that fails never fails the run, as the page and the files are written.
void send_webhook(const RunContext& run, const std::vector<Change>& changes, const std::string& domain_shown,
                  const SleepFn& nap) {
    if (changes.empty()) {
        run.line("Webhook: nothing changed, nothing sent");
        return;
    }
    const WebhookOutcome sent = post_webhook(run.opts.webhook_url, webhook_document(changes, domain_shown),
                                             nap ? WebhookSleep(nap) : WebhookSleep{});
    const std::string n = std::to_string(changes.size()) + " change(s)";
    if (sent.delivered)
        run.line("Webhook: " + n + " sent");
    else
        run.line("  \u26a0  Webhook failed after " + std::to_string(sent.attempts) + " attempt(s): " +
                     console_safe(sent.failure) + " \u2014 " + n + " not sent; the run goes on",
                 LogTag::yellow);
}

/// Writes one page per published domain and their index, with the run's lookups.
void write_pages_per_domain(const RunContext& run, RunFigures& figures, const Lookups& lookups,
                            const std::string& generated) {
    const std::filesystem::path pages_dir = resolve_user_path(run.opts.pages_dir);
    run.line("Writing domain pages \u2192 " + console_safe(pages_dir.string()));
    DomainPageWriter writer(pages_dir, lookups.geo, lookups.rdns, run.opts.self_contained, generated,
                            [&run](const std::string& text) { run.line(text); }, lookups.identified);
    figures.domains([&](DomainFigures& one) {
        run.stop_if_cancelled();
        writer.write(one.domain, one.aggregate, one.records, one.reports);
    });
    const std::size_t n = writer.finish();
    run.line("  " + group_thousands(static_cast<std::int64_t>(n)) + " domain page(s) and index.html");
}

}  // namespace

RunOutcome run_report(const RunOptions& opts, const LogCallback& log_cb) {
    const auto run_start = std::chrono::system_clock::now();
    // The window shows the stages' lines too; the command line leaves them on standard output.
    const RunContext run{opts, opts.console ? *opts.console : std::cout,
                         [&log_cb](const std::string& text, LogTag tag) { log_cb(text + "\n", tag); },
                         opts.cancel.get(), opts.domain && !opts.domain->empty()};

    RunPlan plan = plan_run(run, run_start);
    // The store is opened before anything is read: one that cannot be used costs nothing.
    std::unique_ptr<Store> store;
    if (!opts.store.empty()) {
        store = open_store(opts.store);
        store->watch_cancel(run.cancel);
    }
    log_header(run, plan, store.get());

    RunFigures figures = read_figures(run, plan, store.get());
    run.out.flush();
    if (figures.record_count == 0) throw ReportError("No records found. Check your domain filter and folder.");
    log_figures(run, figures);
    AggregateResult& agg = figures.aggregate;

    Lookups lookups = look_up(run, plan, agg);
    const std::string effective_domain = run.has_filter ? *opts.domain : std::string("all domains");
    Analysis analysis = analyse(run, agg, lookups);
    RunOutcome outcome;
    outcome.tracked_changes = plan.track;
    if (plan.track) outcome.changes = find_run_changes(run, plan, figures.facts, analysis, store.get());
    judge(run, agg, analysis, effective_domain, lookups.identified);
    if (plan.track) log_changes(run, outcome.changes);

    const std::string generated = write_files(run, plan, figures, lookups, analysis,
                                              plan.track ? &outcome.changes : nullptr, effective_domain);
    const DnsRecords& dns_records = analysis.dns_records;
    if (store && records_answered(dns_records))
        store->keep_dns_seen(*opts.domain, {dns_records.spf, dns_records.dmarc});
    if (plan.track && opts.on_changes) opts.on_changes(outcome.changes);
    if (!opts.webhook_url.empty()) send_webhook(run, outcome.changes, effective_domain, lookups.nap);
    if (!opts.pages_dir.empty()) write_pages_per_domain(run, figures, lookups, generated);

    const std::uintmax_t size = std::filesystem::file_size(plan.output_path);
    if (lookups.identified != Identification::done)
        run.line("\u26a0  Senders not identified: " + std::string(unidentified_reason(lookups.identified)) +
                     " \u2014 the verdicts say \"Not known\" where that matters",
                 LogTag::yellow);
    run.line("\u2713 Done! (" + std::to_string(size / 1024) + " KB)", LogTag::green);
    // The figures go to the caller, who frees them when it suits: a year of IPs takes a noticeable part of the
    // run to free, which a process about to end need not do.
    struct Figures {
        AggregateResult agg;
        GeoMap geo;
        RdnsMap rdns;
        std::vector<SenderGroup> groups;
        std::vector<std::string> unique_ips;
        CollectedFacts facts;
    };
    outcome.results = std::make_shared<Figures>(Figures{std::move(agg), std::move(lookups.geo), std::move(lookups.rdns),
                                                        std::move(analysis.groups), std::move(lookups.unique_ips),
                                                        std::move(figures.facts)});
    return outcome;
}

}  // namespace vk
