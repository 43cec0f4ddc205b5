/*
 * Turns the rows of one scope, read from six answer streams in step, into an AggregateResult. The
 * per-IP rows must come before dispositions, history and failing shapes, because those only add to
 * IPs already present. The texts it interns live in a shared store that is handed over with the
 * result, so the views stay valid. What no answer carries is derived here: totals from the
 * domains, an IP's days and the timeline from history, failure reasons from replayed shapes.
 */
#include "store/clickhouse_answers.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "analysis/reasons.h"
#include "common/format.h"
#include "common/text_store.h"

namespace vk {

namespace {

/// Builds the pieces of one figure at a time into an AggregateResult, texts kept once by its own store.
struct Assembly {
    AggregateResult agg;
    std::shared_ptr<TextStore> store = std::make_shared<TextStore>();
    // Holds a raw pointer into `store`, so it must be declared after it.
    TextInterner texts{store.get(), {}};
    std::unordered_map<std::string, std::size_t> reason_at;  // IP, NUL, line: its place in that IP's list
    std::shared_ptr<ReportMeta> meta = std::make_shared<ReportMeta>();  // the report a failing shape is read as

    std::string_view keep(std::string_view t) { return intern(texts, t); }

    // Call once, after the last row: it moves the result and its text store out.
    AggregateResult finish() {
        for (auto it = agg.by_ip.begin(); it != agg.by_ip.end(); ++it) {
            IpStats& ip = it.value();
            // An IP's days are those of its history, each once.
            for (const HistoryEntry& h : ip.history) ip.dates.push_back(h.date);
            // Sorting comes first because unique only drops neighbours: days b, a, b become a, b.
            std::sort(ip.dates.begin(), ip.dates.end());
            ip.dates.erase(std::unique(ip.dates.begin(), ip.dates.end()), ip.dates.end());
        }
        // The domain rows split the records without overlap, so summing them counts each message
        // once. The two aligned totals are not summed here; read_scope adds them as it reads.
        for (const auto& [name, d] : agg.by_domain) {
            Totals& t = agg.totals;
            t.messages = sat_add(t.messages, d.count);
            t.pass = sat_add(t.pass, d.pass);
            t.fail = sat_add(t.fail, d.fail);
            t.spf_pass = sat_add(t.spf_pass, d.spf_pass);
            t.spf_fail = sat_add(t.spf_fail, d.spf_fail);
            t.dkim_pass = sat_add(t.dkim_pass, d.dkim_pass);
            t.dkim_fail = sat_add(t.dkim_fail, d.dkim_fail);
        }
        finish_figures(agg);
        agg.texts = std::move(store);
        return std::move(agg);
    }
};

}  // namespace

void read_scope(FigureAnswers& s, const std::string& scope, DomainFigures& out) {
    Assembly a;
    AggregateResult& agg = a.agg;
    // Each loop body must read every column in the order the query selects them, since advance()
    // takes the next bytes as the following row's scope. A row of another scope stays unread for a
    // later call.
    for (RowStream& r = *s.domains; r.at(scope); r.advance()) {
        DomainStats& d = agg.by_domain[r.str()];
        for (std::int64_t* n : {&d.count, &d.pass, &d.fail, &d.spf_pass, &d.spf_fail, &d.dkim_pass, &d.dkim_fail})
            *n = r.num<std::int64_t>();
        agg.totals.spf_aligned = sat_add(agg.totals.spf_aligned, r.num<std::int64_t>());
        agg.totals.dkim_aligned = sat_add(agg.totals.dkim_aligned, r.num<std::int64_t>());
        d.policy = r.str();
        // Added up because one scope can have several rows: spellings of a domain that differ in
        // case, with 3 and 2 records, give 5.
        out.records += static_cast<std::size_t>(r.num<std::uint64_t>());
        out.reports += static_cast<std::size_t>(r.num<std::uint64_t>());
    }
    for (RowStream& r = *s.orgs; r.at(scope); r.advance()) {
        OrgStats& o = agg.by_org[r.str()];
        for (std::int64_t* n : {&o.count, &o.pass, &o.fail}) *n = r.num<std::int64_t>();
    }
    for (RowStream& r = *s.ips; r.at(scope); r.advance()) {
        IpStats& ip = agg.by_ip[r.str()];
        for (std::int64_t* n : {&ip.count, &ip.pass, &ip.fail, &ip.spf_pass, &ip.spf_aligned, &ip.dkim_pass,
                                &ip.dkim_aligned})
            *n = r.num<std::int64_t>();
        // strings() returns temporaries, so each text is interned before a view of it is stored.
        for (std::vector<std::string_view>* list :
             {&ip.orgs, &ip.domains, &ip.envelope_froms, &ip.header_froms, &ip.dkim_selectors})
            for (const std::string& t : r.strings()) list->push_back(a.keep(t));
    }
    // Every figure below belongs to an IP the per-IP answer named; one it did not name is a broken answer.
    auto ip_of = [&agg](const std::string& ip) -> IpStats& {
        auto it = agg.by_ip.find(ip);
        if (it == agg.by_ip.end()) throw std::runtime_error("the server's answers disagree");
        return it.value();
    };
    for (RowStream& r = *s.dispositions; r.at(scope); r.advance()) {
        IpStats& ip = ip_of(r.str());
        // Read in its own statement: in an assignment the right side is evaluated first, which
        // would take the number before the text.
        std::string disposition = r.str();
        ip.dispositions[std::move(disposition)] = r.num<std::int64_t>();
    }
    for (RowStream& r = *s.history; r.at(scope); r.advance()) {
        IpStats& ip = ip_of(r.str());
        const std::string_view day = a.keep(r.str());
        HistoryEntry h{day, 0, 0, 0};
        h.count = r.num<std::int64_t>();
        h.pass = r.num<std::int64_t>();
        h.fail = r.num<std::int64_t>();
        ip.history.push_back(h);
        // The timeline is the IPs' days summed.
        DayCounts& d = agg.timeline[std::string(day)];
        d.total = sat_add(d.total, h.count);
        d.pass = sat_add(d.pass, h.pass);
        d.fail = sat_add(d.fail, h.fail);
    }
    for (RowStream& r = *s.failing; r.at(scope); r.advance()) {
        const std::string address = r.str();
        IpStats& ip = ip_of(address);
        const std::string domain = r.str(), header_from = r.str(), disposition = r.str();
        // In column order: SPF domain, scope, result; DKIM domain, selector, result; override
        // type, comment.
        std::array<std::vector<std::string>, 8> lists;
        for (std::vector<std::string>& l : lists) l = r.strings();
        ReportMeta& m = *a.meta;
        m.aspf = r.str();
        m.adkim = r.str();
        const std::int64_t n = r.num<std::int64_t>();
        // The shape is read as the one record it stands for; the reasons and let-through come from it.
        m.spf_results.clear();
        m.dkim_results.clear();
        m.overrides.clear();
        // The first list of each group sets the number of entries; a shorter companion list yields
        // empty text.
        auto at = [](const std::vector<std::string>& l, std::size_t i) {
            return i < l.size() ? std::string_view(l[i]) : std::string_view();
        };
        for (std::size_t i = 0; i < lists[0].size(); ++i) m.spf_results.push_back({lists[0][i], at(lists[1], i), at(lists[2], i)});
        for (std::size_t i = 0; i < lists[3].size(); ++i) m.dkim_results.push_back({lists[3][i], at(lists[4], i), at(lists[5], i)});
        for (std::size_t i = 0; i < lists[6].size(); ++i) m.overrides.push_back({lists[6][i], at(lists[7], i)});
        ReportRecord rec;
        rec.report = a.meta;
        rec.source_ip = address;
        rec.header_from = header_from;
        rec.disposition = disposition;
        rec.count = n;
        // The spans are taken only once the vectors are filled, as a later push_back could
        // reallocate and leave them dangling.
        rec.spf_details = m.spf_results;
        rec.dkim_details = m.dkim_results;
        rec.overrides = m.overrides;
        DomainFails& df = ip.domain_fails[domain];
        df.fail = sat_add(df.fail, n);
        if (let_through(rec)) df.let_through = sat_add(df.let_through, n);
        // A shape with two reasons adds its full count to both lines, so the lines can sum to more
        // than the failures.
        for (std::string& line : fail_reasons(rec)) {
            std::string key = address;
            key.push_back('\0');
            key += line;
            // The stored place is the index a new line would get: with two lines present a fresh
            // one gets 2 and is appended there, and a repeat finds 2 again and only adds `n`.
            const auto [place, fresh] = a.reason_at.try_emplace(std::move(key), ip.fail_reasons.size());
            if (fresh) ip.fail_reasons.emplace_back(std::move(line), 0);
            ip.fail_reasons[place->second].second = sat_add(ip.fail_reasons[place->second].second, n);
        }
    }
    out.aggregate = a.finish();
}

}  // namespace vk
