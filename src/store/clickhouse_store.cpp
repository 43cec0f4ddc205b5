#include "store/clickhouse_store.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analysis/verdict.h"
#include "common/format.h"
#include "common/text.h"
#include "common/text_store.h"
#include "ingest/copies.h"
#include "ingest/domains.h"
#include "store/clickhouse_answers.h"
#include "store/clickhouse_http.h"
#include "store/clickhouse_rows.h"
#include "store/clickhouse_schema.h"
#include "store/store_keys.h"

namespace vk {

namespace {

using ch::ChError;
using ch::HEAVY;
using ch::Http;
using ch::lit;
using ch::put_array;
using ch::put_int;
using ch::put_key;
using ch::put_str;
using ch::QUICK;
using ch::RowReader;
using ch::SPOOLED;
// Rows kept in the client before they are sent: thousands per request, as the engine wants them, and a bounded
// amount of memory.
constexpr std::size_t FLUSH_RECORDS = 100000;
constexpr std::size_t FLUSH_REPORTS = 5000;
// Bytes of record rows kept in the client: a report's texts are copied into each of its records, so a few large
// reports reach this long before the row counts above, and a larger source is sent in pieces of this size.
constexpr std::size_t FLUSH_BYTES = 64u << 20;
// Records read back per query while replaying.
constexpr std::size_t REPLAY_CHUNK = 50000;
// Bytes of report keys sent along with one query (in its body, never in its text).
constexpr std::size_t KEYS_PER_QUERY = 4 << 20;
// The columns of a table of report keys sent along with a query.
constexpr const char* KEY_COLUMNS = "org_key String, report_id String, digest String";
// A mutation (the removal of old reports) that has not finished by then is reported as a failure.
constexpr auto MUTATION_WAIT = std::chrono::minutes(10);

/// SQL for domain_matches: `column` is the filter's domain `f` (a literal of a filter_domain) or a subdomain of it.
std::string domain_match_sql(std::string_view column, const std::string& f) {
    // filter_domain's trimming: Unicode white space in front, white space and dots at the end.
    static const std::string space =
        "\\t-\\r\\x1C-\\x20\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
        "\\x{205F}\\x{3000}";
    const std::string d = "replaceRegexpAll(lowerUTF8(" + std::string(column) + "), '^[" + space + "]+|[." + space +
                          "]+$', '')";
    return d + " = " + f + " OR endsWith(" + d + ", concat('.', " + f + "))";
}

std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::string report_key(std::string_view org_key, std::string_view report_id, std::string_view digest) {
    std::string k;
    k.reserve(org_key.size() + report_id.size() + digest.size() + 2);
    k.append(org_key).push_back('\0');
    k.append(report_id).push_back('\0');
    k.append(digest);
    return k;
}

// ---- the analysis in the engine ----

/// A saturating sum of `count` over the rows where `cond` holds, as the client's sums saturate: hostile reports
/// can carry counts near the 64-bit limit, and the engine's own sum would wrap.
std::string ssum(std::string_view cond = "1") {
    const std::string c(cond);
    return "if(sumIf(toFloat64(count), " + c + ") >= 9.2e18, toInt64(9223372036854775807), sumIf(count, " + c + "))";
}

// Where a record comes in the order the records were first stored: its report's first storing, then its place.
constexpr const char* FIRST_MET = "min((first, seq))";

/// A source whose rows are kept but not yet sent: where its rows end in each buffer, so it can be sent alone.
struct Pending {
    std::string shown;  ///< as its lines name it
    std::size_t added = 0;
    std::size_t records_end = 0, reports_end = 0, files_end = 0, boxes_end = 0;
    std::vector<std::string> keys;    ///< its reports' keys
    std::optional<FileSource> file;  ///< the file it came from
};

/// A source as a line names it.
std::string shown_source(const SourceIdentity& source) {
    if (const auto* f = std::get_if<FileSource>(&source)) return f->path;
    if (const auto* m = std::get_if<MessageSource>(&source))
        return m->mailbox.server + "/" + m->mailbox.mailbox + " UID " + std::to_string(m->uid);
    return "a source";
}

struct StoredReport {
    std::string org_key, report_id, digest;
    std::string label;
    bool failed = false;
    std::array<std::string, store_keys::REPORT_TEXTS.size()> text;  // as REPORT_TEXTS
    std::string sp;
    std::int64_t begin_ts = -1, end_ts = -1;
    std::uint32_t records = 0;
};

class ClickHouseStore final : public Store {
public:
    ClickHouseStore(ClickHouseUrl url, std::string shown) : conn_(std::move(url)), shown_(std::move(shown)) {}

    ~ClickHouseStore() override {
        // Rows not yet sent belong to files the store does not know as read: a failure here loses nothing, the
        // next run reads those files again.
        tell_ = nullptr;  // whoever listened may be gone
        try {
            send_kept();
        } catch (const std::exception& e) {
            std::cerr << "VelmoraKIST: warning: " << e.what() << '\n';
        }
    }

    /// Finds the first node that answers and prepares the tables.
    void open() {
        if (!conn_.find_node())
            throw StoreError("Cannot open the store " + shown_ + ": no listed ClickHouse node answers");
        ch::prepare_schema(conn_, shown_);
    }

    std::size_t import(const SourceIdentity& source, std::span<const LoadedReport> reports) override {
        pin_.reset();  // what this store adds is read by its next figures
        try {
            const std::vector<store_keys::ReportPlan> plans = store_keys::plan_reports(source, reports);
            // Which of them the store holds already, in a query per few hundred kilobytes of keys.
            std::unordered_set<std::string> stored;
            std::vector<Http::External> keys{{"keys", KEY_COLUMNS, {}}};
            std::string& tuples = keys.front().rows;
            auto ask = [&] {
                if (tuples.empty()) return;
                // The answer names some of the keys sent, each once.
                RowReader rows(run("SELECT org_key, report_id, digest FROM " + table("reports") +
                                       " WHERE (org_key, report_id, digest) GLOBAL IN keys GROUP BY org_key, "
                                       "report_id, digest FORMAT RowBinary",
                                   nullptr, {QUICK.deadline_s, tuples.size() + QUICK.max_bytes}, &keys));
                while (!rows.done()) {
                    const std::string_view o = rows.str(), id = rows.str(), d = rows.str();
                    stored.insert(report_key(o, id, d));
                }
                tuples.clear();
            };
            for (const store_keys::ReportPlan& p : plans) {
                if (pending_keys_.contains(report_key(p.org_key, p.report_id, p.digest))) continue;
                put_key(tuples, p.org_key, p.report_id, p.digest);
                if (tuples.size() >= KEYS_PER_QUERY) ask();
            }
            ask();
            std::size_t added = 0;
            const std::uint64_t base = now_ns();
            // Until the source is kept whole, the ends are where its rows start.
            Pending mine{shown_source(source), 0, records_buf_.size(), reports_buf_.size(), files_buf_.size(),
                         boxes_buf_.size(), {}, {}};
            for (std::size_t i = 0; i < plans.size(); ++i) {
                const store_keys::ReportPlan& p = plans[i];
                std::string key = report_key(p.org_key, p.report_id, p.digest);
                if (stored.contains(key) || pending_keys_.contains(key)) continue;
                pending_keys_.insert(key);
                mine.keys.push_back(std::move(key));
                ++added;
                const ReportMeta& m = *p.meta;
                const std::uint64_t stored_at = base + i;
                std::string& o = reports_buf_;
                put_str(o, p.org_key);
                put_str(o, p.report_id);
                put_str(o, p.digest);
                put_str(o, p.report->label);
                put_int<std::uint8_t>(o, p.report->failed ? 1 : 0);
                for (const store_keys::ReportText& t : store_keys::REPORT_TEXTS) {
                    put_str(o, m.*t.field);
                    // This table keeps the subdomain policy beside the policy.
                    if (t.field == &ReportMeta::policy) put_str(o, m.sp);
                }
                put_int<std::int64_t>(o, m.begin_time);
                put_int<std::int64_t>(o, m.end_time);
                put_str(o, p.day_from);
                put_str(o, p.day_to);
                const std::uint32_t n = p.has_meta ? static_cast<std::uint32_t>(p.report->records.size()) : 0;
                put_int<std::uint32_t>(o, n);
                put_int<std::uint64_t>(o, stored_at);
                put_int<std::uint64_t>(o, ~stored_at);
                ++report_rows_;
                if (!p.has_meta) continue;
                std::uint32_t seq = 0;
                for (const ReportRecord& rec : p.report->records) {
                    std::string& r = records_buf_;
                    put_str(r, p.org_key);
                    put_str(r, p.report_id);
                    put_str(r, p.digest);
                    put_int<std::uint32_t>(r, seq++);
                    put_str(r, m.published_domain);
                    put_str(r, m.reporting_org);
                    put_str(r, p.day_from);
                    put_str(r, p.day_to);
                    put_str(r, rec.source_ip);
                    put_str(r, rec.header_from);
                    put_str(r, rec.envelope_from);
                    put_int<std::int64_t>(r, rec.count);
                    put_str(r, rec.disposition);
                    put_str(r, rec.dkim_policy);
                    put_str(r, rec.spf_policy);
                    put_int<std::uint8_t>(r, static_cast<std::uint8_t>(store_keys::aligned_bits(rec)));
                    put_array(r, rec.spf_details, &SpfAuthResult::domain);
                    put_array(r, rec.spf_details, &SpfAuthResult::scope);
                    put_array(r, rec.spf_details, &SpfAuthResult::result);
                    put_array(r, rec.dkim_details, &DkimAuthResult::domain);
                    put_array(r, rec.dkim_details, &DkimAuthResult::selector);
                    put_array(r, rec.dkim_details, &DkimAuthResult::result);
                    put_array(r, rec.overrides, &PolicyOverride::type);
                    put_array(r, rec.overrides, &PolicyOverride::comment);
                    ++record_rows_;
                    if (records_buf_.size() >= FLUSH_BYTES && !send_piece(mine)) return 0;
                }
            }
            // The source is marked read only in the same send as its reports, after them: a run stopped before
            // leaves it unread, and the next run reads it again (its copies collapse).
            if (const auto* f = std::get_if<FileSource>(&source)) {
                put_str(files_buf_, f->path);
                put_int<std::uint64_t>(files_buf_, f->size);
                put_int<std::int64_t>(files_buf_, f->mtime_ns);
                put_int<std::uint64_t>(files_buf_, f->inode);
                put_int<std::int64_t>(files_buf_, f->ctime_ns);
                if (known_files_) store_keys::know_file(*known_files_, *f);
                store_keys::know_file(pending_files_, *f);
                mine.file = *f;
            } else if (const auto* msg = std::get_if<MessageSource>(&source)) {
                put_message(*msg, 0);
                if (auto it = failed_.find(mailbox_key(msg->mailbox)); it != failed_.end()) it->second.erase(msg->uid);
            }
            mine.added = added;
            mine.records_end = records_buf_.size();
            mine.reports_end = reports_buf_.size();
            mine.files_end = files_buf_.size();
            mine.boxes_end = boxes_buf_.size();
            pending_.push_back(std::move(mine));
            if (record_rows_ >= FLUSH_RECORDS || report_rows_ >= FLUSH_REPORTS) send_kept();
            return added;
        } catch (const std::runtime_error& e) {
            fail("write", e);
        }
    }

    bool file_read(const FileSource& file) override {
        try {
            if (!known_files_) {
                // One query for the files read before, instead of a round trip per file of the folder.
                store_keys::KnownFiles known = pending_files_;
                RowReader rows(run("SELECT path, size, mtime_ns, inode, ctime_ns FROM " + table("files") +
                                       " GROUP BY path, size, mtime_ns, inode, ctime_ns FORMAT RowBinary",
                                   nullptr, HEAVY));
                while (!rows.done()) {
                    const std::string_view path = rows.str();
                    const auto size = rows.num<std::uint64_t>();
                    const auto mtime = rows.num<std::int64_t>();
                    const auto inode = rows.num<std::uint64_t>();
                    const auto ctime = rows.num<std::int64_t>();
                    store_keys::know_file(known, path, size, mtime, inode, ctime);
                }
                known_files_ = std::move(known);
            }
            return store_keys::file_known(*known_files_, file);
        } catch (const std::runtime_error& e) {
            fail("read", e);
        }
    }

    std::optional<std::uint64_t> highest_uid(const MailboxSource& mailbox) override {
        try {
            send_kept();
            // The UIDVALIDITY seen last decides; UIDs of an older one say nothing.
            RowReader rows(run("SELECT uidvalidity, maxIf(uid, failed = 0), max(stored_at) AS last FROM " + table("mailboxes") +
                               " WHERE server = " + lit(mailbox.server) + " AND user = " + lit(mailbox.user) +
                               " AND mailbox = " + lit(mailbox.mailbox) +
                               " GROUP BY uidvalidity ORDER BY last DESC LIMIT 1 FORMAT RowBinary"));
            if (rows.done()) return std::nullopt;
            const auto validity = rows.num<std::uint64_t>();
            const auto uid = rows.num<std::uint64_t>();
            if (validity != mailbox.uidvalidity || uid == 0) return std::nullopt;
            return uid;
        } catch (const std::runtime_error& e) {
            fail("read", e);
        }
    }

    std::vector<std::uint64_t> failed_uids(const MailboxSource& mailbox) override {
        try {
            const std::set<std::uint64_t>& uids = failed_of(mailbox);
            return {uids.begin(), uids.end()};
        } catch (const std::runtime_error& e) {
            fail("read", e);
        }
    }

    std::vector<std::uint64_t> keep_failed(const MessageSource& message) override {
        try {
            std::set<std::uint64_t>& uids = failed_of(message.mailbox);
            put_message(message, 1);
            uids.insert(message.uid);
            std::vector<std::uint64_t> dropped;
            while (uids.size() > MAX_FAILED_UIDS) {
                dropped.push_back(*uids.begin());
                put_message({message.mailbox, *uids.begin()}, 2);
                uids.erase(uids.begin());
            }
            return dropped;
        } catch (const std::runtime_error& e) {
            fail("write", e);
        }
    }

    ReplayCounts replay(const StoreQuery& query, const RecordSink& sink) override {
        try {
            send_kept();
            return replay_chosen(query, sink);
        } catch (const std::runtime_error& e) {
            fail("read", e);
        }
    }

    std::size_t remove_ended_before(std::string_view day) override {
        pin_.reset();
        try {
            send_kept();
            const std::string cond = "day_to != '' AND day_to < " + lit(day);
            RowReader count(run("SELECT count() FROM (SELECT 1 FROM " + table("reports") + " WHERE " + cond +
                                    " GROUP BY org_key, report_id, digest) FORMAT RowBinary",
                                nullptr, HEAVY));
            const auto removed = count.num<std::uint64_t>();
            if (removed == 0) return 0;
            // Each shard removes its own rows; records first, so no report is ever left without its records.
            for (const std::size_t n : conn_.shard_nodes())
                for (const char* t : {"records", "reports"})
                    conn_.http().run(n, "ALTER TABLE " + conn_.local(t) + " DELETE WHERE " + cond);
            wait_for_mutations();
            return static_cast<std::size_t>(removed);
        } catch (const std::runtime_error& e) {
            fail("write", e);
        }
    }

    std::optional<SeenDns> dns_seen(std::string_view domain) override {
        try {
            // The domain comes from a report: it goes in the body, whatever its length.
            std::vector<Http::External> asked{{"asked", "domain String", {}}};
            put_str(asked.front().rows, lower_text(domain));
            RowReader rows(run("SELECT has_spf, spf, has_dmarc, dmarc FROM " + table("dns_seen") +
                                   " WHERE domain GLOBAL IN asked ORDER BY seen_at DESC LIMIT 1 FORMAT RowBinary",
                               nullptr, QUICK, &asked));
            if (rows.done()) return std::nullopt;
            // A flag and a text for each, the text empty where the flag says none was found.
            const bool has_spf = rows.num<std::uint8_t>() != 0;
            std::string spf(rows.str());
            const bool has_dmarc = rows.num<std::uint8_t>() != 0;
            std::string dmarc(rows.str());
            return SeenDns{has_spf ? std::optional(std::move(spf)) : std::nullopt,
                           has_dmarc ? std::optional(std::move(dmarc)) : std::nullopt};
        } catch (const std::runtime_error& e) {
            fail("read", e);
        }
    }

    void keep_dns_seen(std::string_view domain, const SeenDns& seen) override {
        try {
            std::string row;
            put_str(row, lower_text(domain));
            put_int<std::uint8_t>(row, seen.spf ? 1 : 0);
            put_str(row, seen.spf.value_or(""));
            put_int<std::uint8_t>(row, seen.dmarc ? 1 : 0);
            put_str(row, seen.dmarc.value_or(""));
            put_int<std::uint64_t>(row, now_ns());
            insert("dns_seen", row);
        } catch (const ChError& e) {
            fail("write", e);
        }
    }

    std::size_t report_count() override {
        try {
            send_kept();
            RowReader rows(run("SELECT count() FROM (SELECT 1 FROM " + table("reports") +
                                   " GROUP BY org_key, report_id, digest) FORMAT RowBinary",
                               nullptr, HEAVY));
            return static_cast<std::size_t>(rows.num<std::uint64_t>());
        } catch (const std::runtime_error& e) {
            fail("read", e);
        }
    }

    void watch_cancel(const std::atomic<bool>* flag) override { conn_.http().cancel = flag; }

    void tell_refused(std::function<void(const std::string&, std::size_t)> tell) override { tell_ = std::move(tell); }

    void flush() override {
        try {
            send_kept();
        } catch (const std::runtime_error& e) {
            fail("write", e);
        }
    }

    RunFigures figures(const StoreQuery& query, const FigureWants& wants) override {
        RunFigures out;
        try {
            send_kept();
            Streams streams = consistent(query, [&] { return figure_streams(query, false); });
            DomainFigures one;
            read_scope(streams, "", one);
            out.aggregate = std::move(one.aggregate);
            out.record_count = one.records;
            out.report_count = static_cast<std::size_t>(pinned_reports(query).first);
            out.undated_reports = static_cast<std::size_t>(undated_reports(query));
            if (wants.facts) {
                // The changes compare periods that `since` never limits.
                const StoreQuery whole{std::nullopt, query.until, query.domain};
                out.facts = consistent(whole, [&] { return gather_facts(whole, *wants.facts); });
            }
        } catch (const ChError& e) {
            fail("read", e);
        } catch (const std::runtime_error& e) {
            fail("read", e);
        }
        // Every domain's figures come from one round of queries, asked once the run's lookups are done.
        if (wants.per_domain)
            out.domains = [this, query](const DomainFiguresEach& each) { return domain_figures(query, each); };
        return out;
    }

    std::string shown() const override { return shown_; }

private:
    using Streams = FigureAnswers;

    /// Hands `each` the figures of every published domain in the query's records, one domain at a time, from one
    /// round of queries for all of them.
    std::size_t domain_figures(const StoreQuery& query, const DomainFiguresEach& each) {
        Streams streams;
        try {
            send_kept();
            streams = consistent(query, [&] { return figure_streams(query, true); });
        } catch (const ChError& e) {
            fail("read", e);
        } catch (const std::runtime_error& e) {
            fail("read", e);
        }
        // The answers are sorted by domain: each domain's rows are read, handed on and let go before the next.
        std::size_t n = 0;
        for (;;) {
            DomainFigures one;
            try {
                const std::string* next = streams.scopes->scope();
                if (!next) break;
                one.domain = *next;
                read_scope(streams, one.domain, one);
            } catch (const std::runtime_error& e) {
                fail("read", e);
            }
            each(one);
            ++n;
        }
        return n;
    }


    /// The newest report this run reads: reports another importer stores later are left to the next run, so
    /// that the several queries of one run (page, changes, domain pages) all see the same reports.
    std::uint64_t pinned() {
        if (!pin_) {
            RowReader newest(run("SELECT max(stored_at) FROM " + table("reports") + " FORMAT RowBinary", nullptr, HEAVY));
            pin_ = newest.num<std::uint64_t>();
        }
        return *pin_;
    }

    /// How many reports of the period the run reads, and a sum of when they were first stored.
    std::pair<std::uint64_t, std::uint64_t> pinned_reports(const StoreQuery& query) {
        RowReader rows(run("SELECT count(), sum(first) FROM (SELECT min(stored_at) AS first FROM " +
                           table("reports") + period_where(query) + " GROUP BY org_key, report_id, digest HAVING first <= " +
                           std::to_string(pinned()) + ") FORMAT RowBinary",
                           nullptr, HEAVY));
        const auto n = rows.num<std::uint64_t>();
        return {n, rows.num<std::uint64_t>()};
    }

    /// How many reports with records the run reads have no date range, so are dated 1970-01-01 (as a replay of
    /// them counts: the domain filter keeps a report only through its records).
    std::uint64_t undated_reports(const StoreQuery& query) {
        RowReader rows(run("SELECT count() FROM (SELECT org_key, report_id, digest" + stored_records(query) +
                               " AND r_date_begin = '" + std::string(UNDATED_DAY) +
                               "' GROUP BY org_key, report_id, digest) FORMAT RowBinary",
                           nullptr, HEAVY));
        return rows.num<std::uint64_t>();
    }

    /// Runs `ask` until the reports under the pin are the same after it as before: a report stored before the
    /// pin can still become visible while the queries run, and the answers must agree with each other.
    template <typename Ask>
    std::invoke_result_t<Ask> consistent(const StoreQuery& query, Ask&& ask) {
        for (int tries = 0;; ++tries) {
            const auto before = pinned_reports(query);
            auto answers = ask();
            if (pinned_reports(query) == before) return answers;
            if (tries == 4) throw std::runtime_error("the stored reports kept changing while they were read");
        }
    }

    static std::string period_where(const StoreQuery& query) {
        std::string where;
        if (query.since || query.until) where = " WHERE day_from != ''";
        if (query.since) where += " AND day_to >= " + lit(*query.since);
        if (query.until) where += " AND day_from <= " + lit(*query.until);
        return where;
    }

    /// The query's records, each once before any merge (FINAL on a shard, where all copies of a report meet),
    /// with the texts of the first stored copy of its report, as a replay hands them on.
    std::string stored_records(const StoreQuery& query) const {
        std::string sql =
            " FROM " + table("records") +
            " FINAL GLOBAL ANY INNER JOIN (SELECT org_key, report_id, digest, min(stored_at) AS first, "
            "argMin(org, stored_at) AS r_org, argMin(domain, stored_at) AS r_domain, argMin(date, stored_at) AS "
            "r_date, argMin(policy, stored_at) AS r_policy, argMin(adkim, stored_at) AS r_adkim, argMin(aspf, "
            "stored_at) AS r_aspf, argMin(begin_ts, stored_at) AS r_begin_ts, argMin(date_begin, stored_at) AS "
            "r_date_begin FROM " +
            table("reports") + period_where(query) + " GROUP BY org_key, report_id, digest HAVING first <= " +
            std::to_string(pin_.value_or(0)) + ") USING (org_key, report_id, digest)";
        if (const std::string f = query.domain ? filter_domain(*query.domain) : std::string(); !f.empty()) {
            sql += " WHERE (" + domain_match_sql("r_domain", lit(f)) + " OR " + domain_match_sql("header_from", lit(f)) +
                   ")";
        } else {
            sql += " WHERE 1";
        }
        return sql;
    }

    /// Spools the answer of `sql` to a temporary file; the node in use, else the next that can be reached.
    TempFile spooled(const std::string& sql) {
        return conn_.fail_over([&](std::size_t node) {
            TempFile file(std::tmpfile());
            if (!file) throw std::runtime_error(std::string("cannot make a temporary file: ") + std::strerror(errno));
            conn_.http().run(node, sql, nullptr, file.get(), SPOOLED);
            if (std::fflush(file.get()) != 0)
                throw std::runtime_error(std::string("cannot spool the answer: ") + std::strerror(errno));
            std::rewind(file.get());
            return file;
        });
    }

    /// The two GROUP BY queries the page's figures come from, for the whole run or (by_domain) for every published
    /// domain at once: each scope's records and reports, and its records' distinct shapes with their summed
    /// messages, in the order their first records were stored. The figures themselves are the aggregation's.
    Streams figure_streams(const StoreQuery& query, bool by_domain) {
        const std::string scope = by_domain ? "lowerUTF8(r_domain) AS scope" : "'' AS scope";
        const std::string from = stored_records(query);
        Streams s;
        s.scopes = std::make_unique<RowStream>(spooled("SELECT " + scope + ", count(), uniqExact(org_key, report_id, "
                                                       "digest)" + from + " GROUP BY scope ORDER BY scope FORMAT "
                                                       "RowBinary"));
        s.shapes = std::make_unique<RowStream>(
            spooled("SELECT " + scope + ", " + SHAPE_COLUMNS + ", " + ssum() + ", max((first, seq))" + from +
                    " GROUP BY scope, " + SHAPE_COLUMNS + " ORDER BY scope, " + FIRST_MET + " FORMAT RowBinary"));
        return s;
    }

    /// The dated reports with records in the query, in the order they were first stored, and each source's
    /// messages per day of the window (a source seen before the window once, on its first day).
    CollectedFacts gather_facts(const StoreQuery& query, const FactsWindow& window) {
        CollectedFacts out;
        // Read in turn: the operands of + are evaluated in no set order.
        auto key_of = [](RowStream& rows) {
            std::string key = rows.str();
            for (int i = 0; i < 2; ++i) key += '\n' + rows.str();
            return key;
        };
        std::unordered_map<std::string, std::size_t> report_at;  // org key, report id and digest to its facts
        const std::string from = stored_records(query);
        // A report's rows are sent after its records, so a stored report has them all; only a domain filter needs
        // the records themselves.
        const bool filtering = query.domain && !filter_domain(*query.domain).empty();
        const std::string with_records =
            filtering ? "(org_key, report_id, digest) GLOBAL IN (SELECT org_key, report_id, digest" + from + ")"
                      : std::string("record_count > 0");
        {
            RowStream rows(spooled(
                "SELECT '' AS scope, argMin(domain, stored_at), argMin(org, stored_at), argMin(begin_ts, stored_at), "
                "argMin(end_ts, stored_at), argMin(date_begin, stored_at), argMin(date_end, stored_at), "
                "argMin(policy, stored_at), argMin(sp, stored_at), argMin(pct, stored_at), argMin(adkim, stored_at), "
                "argMin(aspf, stored_at), min(stored_at) AS first, argMin(email, stored_at), org_key, report_id, "
                "digest FROM " +
                table("reports") + period_where(query) + (period_where(query).empty() ? " WHERE " : " AND ") +
                with_records + " GROUP BY org_key, report_id, digest HAVING first <= " + std::to_string(pinned()) +
                " ORDER BY first, org_key, report_id, digest FORMAT RowBinary"));
            for (; rows.at(""); rows.advance()) {
                ReportFacts f;
                f.domain = rows.str();
                f.org = rows.str();
                std::int64_t begin = rows.num<std::int64_t>(), end = rows.num<std::int64_t>();
                const std::string date_begin = rows.str(), date_end = rows.str();
                f.policy.p = rows.str();
                f.policy.sp = rows.str();
                f.policy.pct = rows.str();
                f.policy.adkim = rows.str();
                f.policy.aspf = rows.str();
                rows.num<std::uint64_t>();
                f.email = rows.str();
                std::string key = key_of(rows);
                // Dated as a replay dates them: exact times, else the days.
                if (begin < 0)
                    if (const auto day_end = end_of_day(date_begin)) begin = *day_end + 1 - 86400;
                if (end < 0) end = end_of_day(date_end).value_or(begin);
                if (begin < 0) continue;
                f.begin = begin;
                f.end = end;
                report_at.emplace(std::move(key), out.reports.size());
                out.reports.push_back(std::move(f));
            }
        }
        const std::string day =
            "multiIf(r_begin_ts >= 0, intDiv(r_begin_ts, 86400), toString(toDateOrZero(r_date_begin)) = r_date_begin, "
            "toInt64(toUInt16(toDateOrZero(r_date_begin))), toInt64(-1))";
        // Rows are grouped by their alignment too: which of them pass is the analysis's to say.
        auto passed = [](RowStream& rows) {
            const auto aligned = rows.num<std::uint8_t>();
            ReportRecord r;
            r.spf_aligned = (aligned & 1) != 0;
            r.dkim_aligned = (aligned & 2) != 0;
            return dmarc_pass(r);
        };
        // Each compared report's own messages, which cap what one report weighs in the changes.
        for (RowStream rows(spooled("SELECT '' AS scope, org_key, report_id, digest, aligned, " + ssum() + from +
                                    " AND " + day + " >= " + std::to_string(window.first_day) + " AND " + day +
                                    " <= " + std::to_string(window.last_day) +
                                    " GROUP BY org_key, report_id, digest, aligned FORMAT RowBinary"));
             rows.at(""); rows.advance()) {
            const auto it = report_at.find(key_of(rows));
            const bool pass = passed(rows);
            const auto messages = rows.num<std::int64_t>();
            if (it == report_at.end()) continue;
            ReportFacts& f = out.reports[it->second];
            f.messages = sat_add(f.messages, messages);
            if (pass) f.pass = sat_add(f.pass, messages);
        }
        // Each source's messages per day of the window, and once for the days before it; its alignments' rows
        // come apart and are put back together at the place of the first.
        struct Merged {
            std::size_t at = 0;
            bool one = false;  // all of it from one report, `key`
            std::string key;
        };
        std::unordered_map<std::string, Merged> merged;  // domain, ip and day (-1 before the window)
        RowStream rows(spooled("SELECT '' AS scope, r_domain, ip, min(" + day + ") AS d, aligned, " + ssum() +
                               ", uniqExact(org_key, report_id, digest) = 1 AS one, any(org_key), any(report_id), "
                               "any(digest)" + from + " AND " + day + " >= 0 AND " + day +
                               " <= " + std::to_string(window.last_day) + " GROUP BY r_domain, ip, if(" + day +
                               " < " + std::to_string(window.first_day) + ", toInt64(-1), " + day +
                               "), aligned ORDER BY " + FIRST_MET + " FORMAT RowBinary"));
        for (; rows.at(""); rows.advance()) {
            SourceDay src;
            src.domain = rows.str();
            src.ip = rows.str();
            src.day = rows.num<std::int64_t>();
            const bool pass = passed(rows);
            const auto messages = rows.num<std::int64_t>();
            const bool one = rows.num<std::uint8_t>() != 0;
            std::string key = key_of(rows);
            std::string slot = src.domain + '\0' + src.ip + '\0' +
                               std::to_string(src.day < window.first_day ? std::int64_t{-1} : src.day);
            const auto [m, fresh] = merged.try_emplace(std::move(slot), Merged{out.sources.size(), one, key});
            if (fresh) out.sources.push_back(std::move(src));
            SourceDay& kept = out.sources[m->second.at];
            if (!fresh) {
                kept.day = std::min(kept.day, src.day);
                m->second.one = m->second.one && one && m->second.key == key;
            }
            kept.messages = sat_add(kept.messages, messages);
            if (pass) kept.pass = sat_add(kept.pass, messages);
        }
        for (const auto& [slot, m] : merged) {
            const auto it = report_at.find(m.key);
            if (m.one && it != report_at.end()) out.sources[m.at].report = static_cast<std::int64_t>(it->second);
        }
        return out;
    }

    /// A failure of the store, ChError or a malformed answer alike; a stop asked for stays one.
    [[noreturn]] void fail(const char* what, const std::exception& e) const {
        if (dynamic_cast<const RunCancelled*>(&e)) throw RunCancelled(e.what());
        throw store_keys::store_failure(what, shown_, e.what());
    }

    /// The table that queries read and inserts write: the Distributed one on a cluster.
    std::string table(const char* name) const { return conn_.table(name); }

    /// Runs a statement on the node in use; when it cannot be reached, on the next listed node that can.
    std::string run(std::string_view sql, const std::string* data = nullptr, ch::Limits limits = QUICK,
                    const std::vector<Http::External>* external = nullptr) {
        return conn_.run(sql, data, limits, external);
    }

    void insert(const char* name, const std::string& rows) {
        if (rows.empty()) return;
        run("INSERT INTO " + table(name) + " FORMAT RowBinary", &rows, HEAVY);
    }

    /// Whether the server refused rows for what they hold (their size), not for its own state: the source they
    /// came from fails alone, and the others are stored.
    static bool refused_for_content(const ChError& e) {
        const std::string_view what = e.what();
        switch (e.code) {
        case 241:  // MEMORY_LIMIT_EXCEEDED: the query's own limit, not the server's total
            return what.find("(for query)") != std::string_view::npos;
        case 6:    // CANNOT_PARSE_TEXT
        case 27:   // CANNOT_PARSE_INPUT_ASSERTION_FAILED
        case 33:   // CANNOT_READ_ALL_DATA
        case 117:  // INCORRECT_DATA
        case 128:  // TOO_LARGE_ARRAY_SIZE
        case 131:  // TOO_LARGE_STRING_SIZE
            return true;
        default:
            return false;
        }
    }

    /// Sends the rows of one source, records first.
    void send_source(const Pending& src, const Pending* before) {
        auto slice = [](const std::string& buf, std::size_t from, std::size_t to) {
            return buf.substr(from, to - from);
        };
        insert("records", slice(records_buf_, before ? before->records_end : 0, src.records_end));
        insert("reports", slice(reports_buf_, before ? before->reports_end : 0, src.reports_end));
        insert("files", slice(files_buf_, before ? before->files_end : 0, src.files_end));
        insert("mailboxes", slice(boxes_buf_, before ? before->boxes_end : 0, src.boxes_end));
    }

    /// Forgets a source the server refused and says so: it stays unread, so the next run tries it again.
    void refuse(const Pending& src, const ChError& e) {
        for (const std::string& k : src.keys) pending_keys_.erase(k);
        if (src.file) {
            if (known_files_) store_keys::forget_file(*known_files_, *src.file);
            store_keys::forget_file(pending_files_, *src.file);
        }
        if (tell_)
            tell_("    \u2717  " + console_safe(src.shown) + ": not stored, the store refused its reports (" +
                      console_safe(e.what()) + "); the next run reads it again",
                  src.added);
    }

    /// Sends the rows kept so far: records, then their reports, then the sources they came from. When the server
    /// refuses them for their content, each source is sent again alone, and only those it refuses again fail.
    void send_kept() {
        try {
            insert("records", records_buf_);
            insert("reports", reports_buf_);
            insert("files", files_buf_);
            insert("mailboxes", boxes_buf_);
        } catch (const ChError& e) {
            if (!refused_for_content(e)) throw;
            // Rows of the batch that did land are sent again: copies are the same rows to the engine.
            const Pending* before = nullptr;
            for (const Pending& src : pending_) {
                try {
                    send_source(src, before);
                } catch (const ChError& one) {
                    if (!refused_for_content(one)) throw;
                    refuse(src, one);
                }
                before = &src;
            }
        }
        records_buf_.clear();
        reports_buf_.clear();
        files_buf_.clear();
        boxes_buf_.clear();
        pending_.clear();
        record_rows_ = report_rows_ = 0;
        pending_keys_.clear();
        pending_files_ = {};
    }

    /// Sends the records of the source being kept once they reach FLUSH_BYTES, the other sources' rows first;
    /// its reports follow with its last records. False when the server refused the source, which is then
    /// dropped from what is kept.
    bool send_piece(Pending& mine) {
        if (!pending_.empty()) {
            std::string records = records_buf_.substr(mine.records_end);
            std::string reports = reports_buf_.substr(mine.reports_end);
            records_buf_.resize(mine.records_end);
            reports_buf_.resize(mine.reports_end);
            send_kept();
            records_buf_ = std::move(records);
            reports_buf_ = std::move(reports);
            for (const std::string& k : mine.keys) pending_keys_.insert(k);
            mine.records_end = mine.reports_end = mine.files_end = mine.boxes_end = 0;
        }
        try {
            insert("records", records_buf_.substr(mine.records_end));
        } catch (const ChError& e) {
            if (!refused_for_content(e)) throw;
            records_buf_.resize(mine.records_end);
            reports_buf_.resize(mine.reports_end);
            refuse(mine, e);
            return false;
        }
        records_buf_.resize(mine.records_end);
        record_rows_ = 0;
        return true;
    }

    void wait_for_mutations() {
        const auto deadline = std::chrono::steady_clock::now() + MUTATION_WAIT;
        for (const std::size_t n : conn_.shard_nodes()) {
            for (;;) {
                RowReader rows(conn_.http().run(n, "SELECT count() FROM system.mutations WHERE database = " +
                                                       lit(conn_.url().database) + " AND is_done = 0 FORMAT RowBinary"));
                if (rows.num<std::uint64_t>() == 0) break;
                if (std::chrono::steady_clock::now() > deadline)
                    throw std::runtime_error("the removal of old reports has not finished after 10 minutes");
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }

    static std::string mailbox_key(const MailboxSource& m) {
        return m.server + '\0' + m.user + '\0' + m.mailbox + '\0' + std::to_string(m.uidvalidity);
    }

    /// Keeps a mailbox row for `message`: 0 imported, 1 failed, 2 given up on. The row last stored tells.
    void put_message(const MessageSource& message, std::uint8_t failed) {
        put_str(boxes_buf_, message.mailbox.server);
        put_str(boxes_buf_, message.mailbox.user);
        put_str(boxes_buf_, message.mailbox.mailbox);
        put_int<std::uint64_t>(boxes_buf_, message.mailbox.uidvalidity);
        put_int<std::uint64_t>(boxes_buf_, message.uid);
        put_int<std::uint64_t>(boxes_buf_, now_ns());
        put_int<std::uint8_t>(boxes_buf_, failed);
    }

    /// The UIDs of the mailbox (under its UIDVALIDITY) whose last row says failed, read once a run. A mailbox's
    /// rows lie on one shard, so a plain GROUP BY sees all of them.
    std::set<std::uint64_t>& failed_of(const MailboxSource& mailbox) {
        const std::string key = mailbox_key(mailbox);
        if (auto it = failed_.find(key); it != failed_.end()) return it->second;
        flush();
        std::set<std::uint64_t> uids;
        RowReader rows(run("SELECT uid FROM " + table("mailboxes") + " WHERE server = " + lit(mailbox.server) +
                           " AND user = " + lit(mailbox.user) + " AND mailbox = " + lit(mailbox.mailbox) +
                           " AND uidvalidity = " + std::to_string(mailbox.uidvalidity) +
                           " GROUP BY uid HAVING argMax(failed, stored_at) = 1 FORMAT RowBinary"));
        while (!rows.done()) uids.insert(rows.num<std::uint64_t>());
        return failed_[key] = std::move(uids);
    }

    ReplayCounts replay_chosen(const StoreQuery& query, const RecordSink& sink) {
        // Copies under one key are one report; the first stored copy's texts and label are the ones kept.
        std::vector<StoredReport> chosen;
        {
            const std::string body = run(
                "SELECT org_key, report_id, digest, min(stored_at) AS first, argMin(label, stored_at), "
                "max(failed), " +
                    store_keys::text_columns("argMin(", ", stored_at)") +
                    ", argMin(sp, stored_at), argMin(begin_ts, stored_at), argMin(end_ts, stored_at), "
                    "max(record_count) FROM " +
                    table("reports") + period_where(query) +
                    " GROUP BY org_key, report_id, digest ORDER BY first, org_key, report_id, digest FORMAT RowBinary",
                nullptr, HEAVY);
            RowReader rows(body);
            while (!rows.done()) {
                StoredReport r;
                r.org_key = rows.str();
                r.report_id = rows.str();
                r.digest = rows.str();
                rows.num<std::uint64_t>();
                r.label = rows.str();
                r.failed = rows.num<std::uint8_t>() != 0;
                for (std::string& t : r.text) t = rows.str();
                r.sp = rows.str();
                r.begin_ts = rows.num<std::int64_t>();
                r.end_ts = rows.num<std::int64_t>();
                r.records = rows.num<std::uint32_t>();
                chosen.push_back(std::move(r));
            }
        }
        const std::string filter_lower = query.domain ? lower_text(*query.domain) : std::string();

        ReplayCounts counts;
        // The records of the current chunk of reports, by report key, in record order.
        std::unordered_map<std::string, std::vector<std::string_view>> fetched;
        std::string body;  // the chunk's answer, which `fetched` views
        std::size_t next = 0;
        using Place = store_keys::RecordPlace;
        std::vector<ReportRecord> records;
        std::vector<Place> places;
        for (std::size_t k = 0; k < chosen.size(); ++k) {
            const StoredReport& r = chosen[k];
            ++counts.report_count;
            if (r.records == 0) continue;
            if (k >= next) {
                std::vector<Http::External> keys{{"keys", KEY_COLUMNS, {}}};
                std::string& tuples = keys.front().rows;
                std::size_t n = 0;
                for (next = k; next < chosen.size() && (tuples.empty() || (n + chosen[next].records <= REPLAY_CHUNK &&
                                                                            tuples.size() < KEYS_PER_QUERY));
                     ++next) {
                    const StoredReport& c = chosen[next];
                    if (c.records == 0) continue;
                    put_key(tuples, c.org_key, c.report_id, c.digest);
                    n += c.records;
                }
                fetched.clear();
                body = run("SELECT org_key, report_id, digest, seq, any(ip), any(header_from), any(envelope_from), "
                           "any(count), any(disposition), any(dkim), any(spf), any(aligned), any(spf_domain), "
                           "any(spf_scope), any(spf_result), any(dkim_domain), any(dkim_selector), any(dkim_result), "
                           "any(reason_type), any(reason_comment) FROM " +
                           table("records") +
                               " WHERE (org_key, report_id, digest) GLOBAL IN keys GROUP BY org_key, report_id, "
                               "digest, seq ORDER BY org_key, report_id, digest, seq FORMAT RowBinary",
                           nullptr, HEAVY, &keys);
                RowReader rows(body);
                while (!rows.done()) {
                    const std::string_view o = rows.str(), id = rows.str(), d = rows.str();
                    rows.num<std::uint32_t>();
                    // The row's fields are read when its report is replayed; here only where the row starts and ends.
                    const char* start = rows.pos();
                    skip_record_fields(rows);
                    fetched[report_key(o, id, d)].emplace_back(start, static_cast<std::size_t>(rows.pos() - start));
                }
            }
            auto meta = store_keys::stored_meta(
                r.label, r.report_id, [&](std::size_t i) -> std::string_view { return r.text[i]; },
                [&] { return std::string_view(r.sp); }, r.begin_ts, r.end_ts);
            TextInterner interner{&meta->texts, {}};
            auto keep = [&](std::string_view t) { return intern(interner, t); };
            records.clear();
            places.clear();
            for (std::string_view row : fetched[report_key(r.org_key, r.report_id, r.digest)]) {
                RowReader f(row);
                ReportRecord rec;
                rec.source_ip = keep(f.str());
                rec.header_from = keep(f.str());
                rec.envelope_from = keep(f.str());
                rec.count = f.num<std::int64_t>();
                rec.disposition = keep(f.str());
                rec.dkim_policy = keep(f.str());
                rec.spf_policy = keep(f.str());
                store_keys::set_aligned(rec, f.num<std::uint8_t>());
                // Each list is kept as one array per field; the first array's length is the list's.
                std::vector<std::string_view> cols[3];
                auto read_cols = [&](int n) {
                    for (int k = 0; k < n; ++k) {
                        cols[k].resize(f.count());
                        for (std::string_view& s : cols[k]) s = keep(f.str());
                    }
                };
                auto field = [&](int k, std::size_t i) { return i < cols[k].size() ? cols[k][i] : std::string_view(); };
                Place p{};
                read_cols(3);
                p.spf_at = meta->spf_results.size();
                for (std::size_t i = 0; i < cols[0].size(); ++i)
                    meta->spf_results.push_back({field(0, i), field(1, i), field(2, i)});
                p.spf_n = cols[0].size();
                read_cols(3);
                p.dkim_at = meta->dkim_results.size();
                for (std::size_t i = 0; i < cols[0].size(); ++i)
                    meta->dkim_results.push_back({field(0, i), field(1, i), field(2, i)});
                p.dkim_n = cols[0].size();
                read_cols(2);
                p.over_at = meta->overrides.size();
                for (std::size_t i = 0; i < cols[0].size(); ++i) meta->overrides.push_back({field(0, i), field(1, i)});
                p.over_n = cols[0].size();
                records.push_back(rec);
                places.push_back(p);
            }
            counts.record_count += store_keys::hand_back(meta, records, places, filter_lower, sink);
        }
        return counts;
    }

    static void skip_record_fields(RowReader& f) {
        for (int i = 0; i < 3; ++i) f.str();
        f.num<std::int64_t>();
        for (int i = 0; i < 3; ++i) f.str();
        f.num<std::uint8_t>();
        for (int a = 0; a < 8; ++a) {
            const std::uint64_t n = f.varint();
            for (std::uint64_t i = 0; i < n; ++i) f.str();
        }
    }

    ch::Connection conn_;
    std::string shown_;
    std::string records_buf_, reports_buf_, files_buf_, boxes_buf_;
    std::size_t record_rows_ = 0, report_rows_ = 0;
    std::vector<Pending> pending_;                   ///< the sources of the rows kept, in order
    std::function<void(const std::string&, std::size_t)> tell_;
    std::unordered_set<std::string> pending_keys_;   ///< reports kept but not yet sent
    store_keys::KnownFiles pending_files_;  ///< files kept but not yet sent
    std::optional<store_keys::KnownFiles> known_files_;
    std::map<std::string, std::set<std::uint64_t>> failed_;  ///< see failed_of()
    std::optional<std::uint64_t> pin_;  ///< see pinned()
};

}  // namespace

std::unique_ptr<Store> open_clickhouse_store(const std::string& url) {
    ClickHouseUrl parsed = parse_clickhouse_url(url);
    const char* pw = std::getenv("VELMORAKIST_CLICKHOUSE_PASSWORD");
    check_password_transport(parsed, pw && *pw, url);
    static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!curl_ready) throw StoreError("Cannot start libcurl");
    auto store = std::make_unique<ClickHouseStore>(std::move(parsed), console_safe(url));
    store->open();
    return store;
}

}  // namespace vk
