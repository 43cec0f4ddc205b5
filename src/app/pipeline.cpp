#include "app/pipeline.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

#include "common/errors.h"
#include "common/format.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/url_secrets.h"
#include "analysis/aggregate.h"
#include "analysis/impact.h"
#include "analysis/recommendations.h"
#include "analysis/senders.h"
#include "analysis/spf_advice.h"
#include "enrich/cache.h"
#include "enrich/dns_records.h"
#include "enrich/geo.h"
#include "enrich/geo_db.h"
#include "enrich/http.h"
#include "enrich/rdns.h"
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
    std::string out(s);
    while (!out.empty() && (out.front() == '@' || out.front() == ' ')) out.erase(0, 1);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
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

/// One place reports are read from: a folder, or a mailbox in its place.
struct RunSource {
    std::filesystem::path folder;
    std::optional<ImapOptions> imap;
};

/// The day `days` days before today (UTC), YYYY-MM-DD.
std::string days_ago(int days) {
    const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    const std::chrono::year_month_day ymd{today - std::chrono::days{days}};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

/// Replays the store on a thread of its own while the calling thread hands each report's records to `sink`, so
/// reading the store and counting overlap. The store is used by that thread alone until it returns.
ReplayCounts replay_alongside(Store& store, const StoreQuery& query, const RecordSink& sink) {
    constexpr std::size_t MAX_WAITING = 64;  // reports read ahead, so memory holds a few at most
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::vector<ReportRecord>> waiting;
    bool done = false, stop = false;
    std::exception_ptr failure;
    ReplayCounts counts;
    std::thread reader([&] {
        try {
            counts = store.replay(query, [&](std::vector<ReportRecord>& records) {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return waiting.size() < MAX_WAITING || stop; });
                if (stop) throw RunCancelled("Run cancelled");
                waiting.push_back(std::move(records));
                cv.notify_all();
            });
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(m);
        done = true;
        cv.notify_all();
    });
    try {
        for (;;) {
            std::vector<ReportRecord> records;
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return !waiting.empty() || done; });
                if (waiting.empty()) break;
                records = std::move(waiting.front());
                waiting.pop_front();
                cv.notify_all();
            }
            sink(records);
        }
    } catch (...) {
        {
            std::lock_guard lock(m);
            stop = true;
        }
        cv.notify_all();
        reader.join();
        throw;
    }
    reader.join();
    if (failure) std::rethrow_exception(failure);
    return counts;
}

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

}  // namespace

RunOutcome run_report(const RunOptions& opts, const LogCallback& log_cb) {
    const auto run_start = std::chrono::system_clock::now();
    const std::string_view folder_str = opts.folder;
    const std::string_view output_str = opts.output;
    const std::optional<std::string>& domain = opts.domain;
    const bool no_geo = opts.no_geo, no_rdns = opts.no_rdns, no_dns = opts.no_dns;
    // The window shows the stages' lines too; the command line leaves them on standard output.
    std::ostream& out = opts.console ? *opts.console : std::cout;
    auto log = [&log_cb](const std::string& text, LogTag tag = LogTag::none) { log_cb(text + "\n", tag); };
    const bool has_filter = domain && !domain->empty();
    // A cancelled run stops between stages, the loader between files, and the network stages within their waits
    // and requests.
    const std::atomic<bool>* cancel = opts.cancel.get();
    auto stop_if_cancelled = [cancel] {
        if (cancel && cancel->load()) throw RunCancelled("Run cancelled");
    };

    // 1. The sources: a folder, or the mailbox that takes its place; with a store, possibly none at all.
    const bool with_store = !opts.store.empty();
    const bool from_imap = !opts.imap_url.empty();
    std::vector<RunSource> sources;
    if (from_imap) {
        std::string why;
        std::optional<ImapSource> source = parse_imap_url(opts.imap_url, why);
        if (!source) throw ReportError("Not an IMAP mailbox URL: " + why);
        sources.push_back({{}, ImapOptions{std::move(*source), opts.imap_password, opts.imap_since}});
        sources.back().imap->cancel = cancel;
    } else if (!with_store || !folder_str.empty()) {
        const std::filesystem::path folder = resolve_user_path(folder_str);
        std::error_code ec;
        if (!std::filesystem::exists(folder, ec)) throw ReportError("Folder not found: " + folder.string());
        if (!std::filesystem::is_directory(folder, ec)) throw ReportError("Not a folder: " + folder.string());
        sources.push_back({folder, std::nullopt});
    }
    throw_if_unrunnable(opts);
    // The changes' window ends with the --until day, else now.
    const bool track = opts.track_changes || with_store || !opts.webhook_url.empty() || !opts.metrics_output.empty();
    std::int64_t window_end = std::chrono::duration_cast<std::chrono::seconds>(run_start.time_since_epoch()).count();
    if (opts.until) {
        const std::optional<std::int64_t> end = end_of_day(*opts.until);
        if (!end) throw ReportError("Not a day (YYYY-MM-DD): " + console_safe(*opts.until));
        window_end = *end;
    }
    // An output that cannot be written is told now, not after the whole analysis.
    const std::filesystem::path output_path = resolve_user_path(output_str);
    const std::filesystem::path json_path = opts.json_output.empty() ? std::filesystem::path{}
                                                                     : resolve_user_path(opts.json_output);
    const std::filesystem::path metrics_path =
        opts.metrics_output.empty() ? std::filesystem::path{} : resolve_user_path(opts.metrics_output);
    for (const std::filesystem::path& target : {output_path, json_path, metrics_path}) {
        if (target.empty()) continue;
        if (const std::string why = write_blocker(target); !why.empty())
            throw ReportError("Cannot write " + target.string() + ": " + why);
    }
    // Local databases are checked before anything is read, so a wrong path costs nothing.
    std::unique_ptr<GeoDatabases> geo_dbs;
    if (!no_geo && !opts.geo_db.empty()) {
        std::vector<std::string> files;
        for (const auto& f : opts.geo_db) files.push_back(resolve_user_path(f).string());
        try {
            geo_dbs = std::make_unique<GeoDatabases>(files);
        } catch (const GeoDbError& e) {
            throw ReportError(e.what());
        }
    }

    // The store is opened before anything is read: one that cannot be used costs nothing.
    std::unique_ptr<Store> store;
    if (with_store) {
        store = open_store(opts.store);
        store->watch_cancel(cancel);
    }

    // 2. Header.
    const std::string sep = repeat("\u2500", 54);
    log(sep, LogTag::dim);
    log("  VelmoraKIST \u2014 DMARC Report Parser", LogTag::accent);
    log(sep, LogTag::dim);
    for (const RunSource& source : sources)
        if (source.imap)
            log("  Mailbox: " + shown_url(source.imap->source) +
                (source.imap->since ? " (since " + *source.imap->since + ")" : ""));
        else
            log("  Folder : " + console_safe(source.folder.string()));
    if (store) log("  Store  : " + console_safe(store->shown()) + " (" + period_text(opts.since, opts.until) + ")");
    log("  Domain : " + (has_filter ? console_safe(*domain) : std::string("(all)")));
    log("  Output : " + console_safe(output_str));
    const std::string geo_source = geo_dbs ? "local: " + console_safe(geo_dbs->names()) : geo_host();
    log("  Geo    : " + (no_geo ? std::string("off") : "on (" + geo_source + ")"));
    log(std::string("  rDNS   : ") + (no_rdns ? "off" : "on"));
    log("  DNS    : " + (no_dns ? std::string("off") : "on (" + dns_host() + ")"));
    log(sep, LogTag::dim);

    // 3. Load, aggregating each file's records as it comes, so that no record outlives its file.
    stop_if_cancelled();
    Aggregation aggregation = begin_aggregate();
    CollectedFacts facts;
    // The changes compare periods that --since never limits: from a store whose page starts later, their records
    // come from a replay of their own.
    const bool facts_apart = track && with_store && opts.since;
    std::optional<DomainPages> per_domain;
    const bool engine_pages = !opts.pages_dir.empty() && store && store->analyses();
    if (!opts.pages_dir.empty() && !engine_pages) per_domain.emplace();
    std::optional<AggregateResult> engine_agg;
    ChangeThresholds limits;
    limits.drop_points = opts.drop_points;
    const RecordSink to_aggregate = [&aggregation, &facts, &per_domain, track,
                                     facts_apart](std::vector<ReportRecord>& records) {
        aggregate_more(*aggregation, records);
        if (per_domain) feed_domain_pages(*per_domain, records);
        if (track && !facts_apart) collect_facts(facts, records);
    };
    LoadCounts loaded;
    if (!store) {
        const RunSource& source = sources.front();
        loaded = source.imap ? load_imap_each(*source.imap, domain, to_aggregate, out)
                             : load_folder_each(source.folder, domain, to_aggregate, out, opts.workers, cancel);
    } else {
        // Every report goes into the store, one transaction per file or message; the page is built from the
        // store afterwards, so the domain filter applies there.
        LoadHooks hooks;
        std::size_t added = 0;
        hooks.skip = [&store](const FileSource& file) { return store->file_read(file); };
        hooks.read_up_to = [&store](const MailboxSource& mailbox) { return store->highest_uid(mailbox); };
        // A source the store refuses for its content fails alone, with its own line.
        store->tell_refused([&out, &added](const std::string& line, std::size_t reports) {
            out << line << '\n';
            added -= std::min(added, reports);
        });
        hooks.retry = [&store](const MailboxSource& mailbox) { return store->failed_uids(mailbox); };
        hooks.failed = [&store](const MessageSource& message) { return store->keep_failed(message); };
        hooks.file_done = [&store, &added](FileReports& file) {
            std::vector<LoadedReport> counted;
            for (LoadedReport& r : file.reports)
                if (!r.duplicate) counted.push_back(std::move(r));
            added += store->import(file.source, counted);
        };
        const RecordSink drop = [](std::vector<ReportRecord>&) {};
        for (const RunSource& source : sources) {
            LoadCounts counts;
            try {
                counts = source.imap ? load_imap_each(*source.imap, std::nullopt, drop, out, hooks)
                                     : load_folder_each(source.folder, std::nullopt, drop, out, opts.workers, cancel,
                                                        hooks);
            } catch (const NoReportFilesError&) {
                // An empty source adds nothing; the page still comes from what the store holds.
            }
            store->flush();
            out.flush();
            log("\nStore: " + group_thousands(static_cast<std::int64_t>(added)) + " new report(s) added to " +
                console_safe(store->shown()) + "; " + group_thousands(static_cast<std::int64_t>(counts.skipped)) +
                (source.imap ? " message(s)" : " file(s)") + " already read were skipped");
            added = 0;
        }
        if (opts.keep_days) {
            const std::size_t removed = store->remove_ended_before(days_ago(*opts.keep_days));
            log("Store: " + group_thousands(static_cast<std::int64_t>(removed)) +
                " report(s) that ended more than " + std::to_string(*opts.keep_days) + " day(s) ago removed");
        }
        stop_if_cancelled();
        ReplayCounts replayed;
        if (store->analyses()) {
            // The database computes the figures itself: no record crosses the network.
            StoreFigures figures = store->figures({opts.since, opts.until, domain});
            replayed = figures.counts;
            engine_agg = std::move(figures.aggregate);
            if (track) {
                const std::int64_t last_day = day_number(window_end);
                StoreFacts found = store->facts({std::nullopt, opts.until, domain},
                                                {first_compared_day(last_day, limits), last_day});
                facts.reports = std::move(found.reports);
                facts.sources = std::move(found.sources);
            }
        } else {
            // A stop is seen between reports: a large history takes a while to read.
            replayed = replay_alongside(*store, {opts.since, opts.until, domain},
                                        [&](std::vector<ReportRecord>& records) {
                                            stop_if_cancelled();
                                            to_aggregate(records);
                                        });
            if (facts_apart)
                store->replay({std::nullopt, opts.until, domain},
                              [&facts](std::vector<ReportRecord>& records) { collect_facts(facts, records); });
        }
        loaded.file_count = replayed.report_count;
        loaded.record_count = replayed.record_count;
        if (has_filter)
            out << "\nFiltered to '" << console_safe(*domain) << "': " << loaded.record_count << " record(s)\n";
        out.flush();
    }
    out.flush();
    if (loaded.record_count == 0) throw ReportError("No records found. Check your domain filter and folder.");

    // 4. Aggregate.
    stop_if_cancelled();
    log("\nAggregating " + std::to_string(loaded.record_count) + " records\u2026");
    AggregateResult agg = engine_agg ? std::move(*engine_agg) : finish_aggregate(std::move(aggregation));
    const Totals& t = agg.totals;
    log("  Messages   : " + group_thousands(t.messages));
    log("  DMARC Pass : " + group_thousands(t.pass) + "   Fail: " + group_thousands(t.fail));
    log("  SPF aligned: " + group_thousands(t.spf_aligned) + "   DKIM aligned: " + group_thousands(t.dkim_aligned));
    log("  Unique IPs : " + std::to_string(agg.by_ip.size()));
    std::string domains;
    for (const auto& [name, stats] : agg.by_domain) domains += (domains.empty() ? "" : ", ") + console_safe(name);
    log("  Domains    : " + domains);

    // 5. Enrichment.
    std::vector<std::string> unique_ips;
    unique_ips.reserve(agg.by_ip.size());
    for (const auto& [ip, stats] : agg.by_ip) unique_ips.push_back(ip);
    // The cache only saves asking again; when it cannot be had the run asks everything.
    std::unique_ptr<LookupCache> cache;
    const std::filesystem::path cache_dir = default_cache_dir();
    if (!opts.no_cache && !cache_dir.empty() && ((!no_geo && !geo_dbs) || !no_rdns || (!no_dns && has_filter)))
        cache = LookupCache::open(cache_dir / "lookups.sqlite", opts.cache_days, out);
    // A stop during the service's rate-limit waits (up to a minute) takes effect within a moment.
    SleepFn nap;
    if (cancel)
        nap = [&stop_if_cancelled](std::chrono::milliseconds d) {
            const auto until = std::chrono::steady_clock::now() + d;
            for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
                stop_if_cancelled();
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, STOP_CHECK));
            }
            stop_if_cancelled();
        };
    GeoMap geo;
    stop_if_cancelled();
    if (!no_geo && geo_dbs) {
        geo = geolocate_local(unique_ips, *geo_dbs, out);
    } else if (!no_geo) {
        try {
            // Waits for the service's rate limit can be long: they are told in the window too.
            geo = geolocate(unique_ips, geo_host(), out, nap, cache.get(),
                            [&log](const std::string& line) { log(line); }, cancel);
        } catch (const RunCancelled&) {
            throw;
        } catch (const HttpCancelled&) {
            throw RunCancelled("Run cancelled");
        } catch (const std::exception& e) {
            log(std::string("  \u26a0  Geolocation failed: ") + console_safe(e.what()), LogTag::yellow);
            geo = GeoMap{};
        }
        out.flush();
    }
    RdnsMap rdns;
    stop_if_cancelled();
    if (!no_rdns) {
        rdns = rdns_lookup(unique_ips, out, cache.get(), resolver_config(), nullptr, cancel);
        out.flush();
    }

    // 6. Senders.
    stop_if_cancelled();
    log("\nIdentifying senders\u2026");
    std::vector<SenderGroup> groups = build_sender_groups(agg, geo, rdns);
    for (std::size_t i = 0; i < groups.size() && i < 8; ++i) {
        const SenderGroup& g = groups[i];
        log("  " + g.emoji + " " + pad_right(console_safe(g.name), 30) + " " + pad_left(group_thousands(g.count), 8) +
            " msgs  " + std::to_string(g.pass_pct) + "% pass  " + std::to_string(g.ip_count) + " IP(s)");
    }
    if (groups.size() > 8) log("  \u2026 and " + std::to_string(groups.size() - 8) + " more");

    // 7. Effective domain.
    const std::string effective_domain = has_filter ? *domain : std::string("all domains");

    // 8. Live DNS.
    DnsRecords dns_records;
    stop_if_cancelled();
    if (!no_dns && has_filter) {
        log("\nFetching DNS records for " + console_safe(*domain) + "\u2026");
        try {
            dns_records = fetch_dns_records(domain, dns_host(), cancel);
        } catch (const HttpCancelled&) {
            throw RunCancelled("Run cancelled");
        }
        auto show = [](const std::string& v) {
            std::string cut(cp_prefix(v, 80));
            return console_safe(cut) + (cp_len(v) > 80 ? "\u2026" : "");
        };
        auto failed = [&](const std::string& name, const std::string& reason) {
            log("  \u26a0  DNS lookup failed for " + console_safe(name) + ": " + console_safe(reason), LogTag::yellow);
        };
        if (dns_records.spf_failure) failed(*domain, *dns_records.spf_failure);
        if (dns_records.spf && !dns_records.spf->empty()) log("  SPF  : " + show(*dns_records.spf));
        if (dns_records.dmarc_failure) failed("_dmarc." + *domain, *dns_records.dmarc_failure);
        if (dns_records.dmarc && !dns_records.dmarc->empty()) log("  DMARC: " + show(*dns_records.dmarc));
    }

    // 8b. The live SPF record against the IPs that failed it; only a record that was found is worth walking.
    SpfLiveMap spf_live;
    stop_if_cancelled();
    if (!no_dns && has_filter && dns_records.spf && !dns_records.spf->empty()) {
        spf_live = check_live_spf(agg, *domain, opts.spf_all_senders, dns_records, cache.get(), cancel,
                                  [&log](const std::string& line, LogTag tag) { log(line, tag); });
        apply_live_spf(agg, groups, spf_live, dns_records);
    }

    // What changed: the sources' names come from this run's senders, the records from its lookup.
    RunOutcome outcome;
    outcome.tracked_changes = track;
    if (track) {
        facts.last_report.reset();
        ChangeInput input;
        input.reports = std::move(facts.reports);
        input.sources = std::move(facts.sources);
        facts.source_at.clear();
        facts.ip_ids.clear();
        facts.slot_ids.clear();
        for (const SenderGroup& g : groups)
            for (const std::string& ip : g.ips) input.sender_of.emplace(ip, g.name);
        input.domain = domain;
        input.window_end = window_end;
        // Records are compared with what the last run kept only when both of this run's queries were answered.
        if (store && !dns_records.empty() && !dns_records.spf_failure && !dns_records.dmarc_failure) {
            input.dns_domain = *domain;
            input.dns_now = SeenRecords{dns_records.spf, dns_records.dmarc};
            if (const std::optional<SeenDns> before = store->dns_seen(*domain))
                input.dns_before = SeenRecords{before->spf, before->dmarc};
        }
        outcome.changes = find_changes(input, limits);
        facts.reports = std::move(input.reports);
    }

    // 9. Recommendations.
    stop_if_cancelled();
    log("\nBuilding recommendations\u2026");
    const std::vector<DomainImpact> impact = policy_impact(agg, groups);
    std::vector<Recommendation> recs = build_recommendations(agg, groups, dns_records, effective_domain, impact);
    if (!spf_live.empty() || dns_records.spf_tree) {
        for (Recommendation& r : live_spf_recommendations(groups, spf_live, dns_records)) recs.push_back(std::move(r));
        std::stable_sort(recs.begin(), recs.end(),
                         [](const Recommendation& a, const Recommendation& b) { return a.priority < b.priority; });
    }
    for (const Recommendation& r : recs) {
        const char* icon = r.priority == 1 ? "\U0001F534" : r.priority == 2 ? "\U0001F7E1" : "\U0001F535";
        log(std::string("  ") + icon + " " + console_safe(r.title));
    }
    for (const DomainImpact& d : impact) log(console_safe(impact_line(d)));
    if (track) {
        log("\nWhat changed\u2026");
        for (const Change& c : outcome.changes) log(change_line(c), LogTag::yellow);
        if (outcome.changes.empty()) log("  Nothing changed.");
    }

    // 10. Output.
    stop_if_cancelled();
    log("\nBuilding HTML \u2192 " + console_safe(output_path.string()));
    // The results document is written on a second core while the page is built: both only read the results. It is
    // streamed to its file, as a year of IPs makes tens of megabytes.
    const std::string generated = generated_text(std::chrono::system_clock::now());
    const RunResults results{effective_domain, generated, loaded.file_count, loaded.record_count, agg, geo, rdns,
                             groups, recs, impact, track ? &outcome.changes : nullptr,
                             dns_records.spf_tree ? &spf_live : nullptr,
                             dns_records.spf_tree ? &*dns_records.spf_tree : nullptr, &dns_records};
    std::future<void> json_written;
    if (!opts.json_output.empty())
        json_written = std::async(std::launch::async, [&results, &json_path] {
            write_file_atomic(json_path, [&results](const std::function<void(std::string_view)>& write) {
                write_results_json(results, write);
            });
        });
    build_html(results, output_path, opts.self_contained);
    if (json_written.valid()) {
        log("Writing JSON \u2192 " + console_safe(json_path.string()));
        json_written.get();
    }
    if (!metrics_path.empty()) {
        log("Writing metrics \u2192 " + console_safe(metrics_path.string()));
        write_file_atomic(metrics_path, metrics_text(agg, outcome.changes, facts.reports));
    }
    if (store && !dns_records.empty() && !dns_records.spf_failure && !dns_records.dmarc_failure)
        store->keep_dns_seen(*domain, {dns_records.spf, dns_records.dmarc});
    if (track && opts.on_changes) opts.on_changes(outcome.changes);
    // A webhook that fails never fails the run: the page and the files are already written.
    if (!opts.webhook_url.empty()) {
        if (outcome.changes.empty()) {
            log("Webhook: nothing changed, nothing sent");
        } else {
            const WebhookOutcome sent = post_webhook(opts.webhook_url, webhook_document(outcome.changes,
                                                                                        effective_domain),
                                                     nap ? WebhookSleep(nap) : WebhookSleep{});
            const std::string n = std::to_string(outcome.changes.size()) + " change(s)";
            if (sent.delivered)
                log("Webhook: " + n + " sent");
            else
                log("  \u26a0  Webhook failed after " + std::to_string(sent.attempts) + " attempt(s): " +
                        console_safe(sent.failure) + " \u2014 " + n + " not sent; the run goes on",
                    LogTag::yellow);
        }
    }

    if (!opts.pages_dir.empty()) {
        const std::filesystem::path pages_dir = resolve_user_path(opts.pages_dir);
        log("Writing domain pages \u2192 " + console_safe(pages_dir.string()));
        const auto line = [&log](const std::string& text) { log(text); };
        std::size_t n = 0;
        if (engine_pages) {
            // Every domain's figures come from one round of queries, handed over a domain at a time.
            DomainPageWriter writer(pages_dir, geo, rdns, opts.self_contained, generated, line);
            store->domain_figures({opts.since, opts.until, domain}, [&](DomainFigures& one) {
                stop_if_cancelled();
                writer.write(one.domain, one.aggregate, one.records, one.reports);
            });
            n = writer.finish();
        } else {
            n = write_domain_pages(std::move(*per_domain), pages_dir, geo, rdns, opts.self_contained, generated, line);
        }
        log("  " + group_thousands(static_cast<std::int64_t>(n)) + " domain page(s) and index.html");
    }

    // 11. Size.
    const std::uintmax_t size = std::filesystem::file_size(output_path);
    log("\u2713 Done! (" + std::to_string(size / 1024) + " KB)", LogTag::green);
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
    outcome.results = std::make_shared<Figures>(Figures{std::move(agg), std::move(geo), std::move(rdns),
                                                        std::move(groups), std::move(unique_ips), std::move(facts)});
    return outcome;
}

}  // namespace vk
