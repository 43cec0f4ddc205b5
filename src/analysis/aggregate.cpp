#include "analysis/aggregate.h"

#include <tsl/ordered_set.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/reasons.h"
#include "analysis/verdict.h"
#include "common/format.h"
#include "common/text.h"
#include "common/text_store.h"

namespace vk {

namespace {

// The per-IP fields that hold the distinct values of a record field, sorted.
enum class Field : std::size_t { dates, orgs, domains, envelope_froms, header_froms, dkim_selectors };
constexpr std::size_t kFields = 6;
constexpr std::array<std::vector<std::string_view> IpStats::*, kFields> kLists = {
    &IpStats::dates,          &IpStats::orgs,         &IpStats::domains,
    &IpStats::envelope_froms, &IpStats::header_froms, &IpStats::dkim_selectors};

struct MixHash {
    std::size_t operator()(std::uint64_t x) const noexcept {
        // splitmix64 finaliser: (IP, text) keys differ mostly in their high bits.
        x ^= x >> 30;
        x *= 0xBF58476D1CE4E5B9ULL;
        x ^= x >> 27;
        x *= 0x94D049BB133111EBULL;
        x ^= x >> 31;
        return static_cast<std::size_t>(x);
    }
};

template <class T, class Hash = std::hash<T>>
using DenseSet = tsl::ordered_set<T, Hash, std::equal_to<T>, std::allocator<T>, std::vector<T>>;

// Lists up to this long are scanned; longer ones are indexed in their field's hash set.
constexpr std::size_t kScanLimit = 16;

// The distinct values of one record field over the run. Each text is known by its position here; the texts
// are views into the run's text store. Most IPs have a handful of values per field, so their lists are
// scanned; an IP whose list outgrows kScanLimit has its (IP, text) pairs hashed here instead, which keeps the
// work per record constant either way.
struct DistinctField {
    DenseSet<std::string_view> texts;
    DenseSet<std::uint64_t, MixHash> indexed;

    std::uint32_t id(std::string_view kept_text) {
        // Insert first: taking begin() in the same expression could read a buffer the insertion moves.
        const auto inserted = texts.insert(kept_text).first;
        return static_cast<std::uint32_t>(inserted - texts.begin());
    }

    void add(std::size_t ip, std::vector<std::uint32_t>& list, std::uint32_t id) {
        const auto key = [ip](std::uint32_t text_id) { return (static_cast<std::uint64_t>(ip) << 32) | text_id; };
        if (list.size() > kScanLimit) {
            if (indexed.insert(key(id)).second) list.push_back(id);
            return;
        }
        if (std::find(list.begin(), list.end(), id) != list.end()) return;
        list.push_back(id);
        if (list.size() > kScanLimit)
            for (std::uint32_t known : list) indexed.insert(key(known));
    }

    // Position of each text id in ascending byte order (which is code-point order for UTF-8).
    std::vector<std::uint32_t> ranks() const {
        const auto& all = texts.values_container();
        std::vector<std::uint32_t> order(all.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&all](std::uint32_t a, std::uint32_t b) { return all[a] < all[b]; });
        std::vector<std::uint32_t> rank(all.size());
        for (std::uint32_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
        return rank;
    }
};

// One IP's distinct text ids, per field, in first-seen order.
using IpLists = std::array<std::vector<std::uint32_t>, kFields>;

void add_to(std::int64_t& counter, std::int64_t n) { counter = sat_add(counter, n); }

// Suspicion flags of one IP, in rule order.
std::vector<std::string> flag(const IpStats& ip, std::size_t n_dates, std::size_t n_domains) {
    std::vector<std::string> flags;
    if (ip.count > 0 && static_cast<double>(ip.fail) / static_cast<double>(ip.count) > 0.5)
        flags.emplace_back("high-fail");
    if (n_dates == 1 && ip.count > 100) flags.emplace_back("single-day-spike");
    if (n_domains > 3) flags.emplace_back("multi-domain");
    if (ip.count > 0 && ip.fail == ip.count && ip.count > 10) flags.emplace_back("total-fail");
    return flags;
}

// The ids of a few texts of the current report, known by where they lie: a report keeps each distinct text once,
// so within it the same place means the same text, and the many records of a report mostly repeat a few.
struct RecentIds {
    struct Entry {
        const char* data = nullptr;
        std::size_t size = 0;
        std::uint32_t id = 0;
    };
    std::array<Entry, 4> entries{};
    std::size_t next = 0;

    const Entry* find(std::string_view text) const {
        // A slot never filled holds no place: an empty view without one must not take its id.
        for (const Entry& e : entries)
            if (e.data && e.data == text.data() && e.size == text.size()) return &e;
        return nullptr;
    }
    void remember(std::string_view text, std::uint32_t id) {
        entries[next] = {text.data(), text.size(), id};
        next = (next + 1) % entries.size();
    }
};

// A record's report; a record made without one (as tests do) reads the defaults.
const ReportMeta& report_of(const ReportRecord& r) {
    static const ReportMeta no_report;
    return r.report ? *r.report : no_report;
}

// What a report's records share, resolved once per report: records of one report come one after another.
struct ReportKeys {
    std::shared_ptr<const ReportMeta> report;  // held, so that its address cannot name another report
    std::string_view date;
    std::uint32_t date_id = 0, org_id = 0, domain_id = 0;
    std::size_t org_pos = 0, domain_pos = 0;
    DayCounts* day = nullptr;
};

}  // namespace

struct AggregateState {
    AggregateResult out;
    std::shared_ptr<TextStore> store = std::make_shared<TextStore>();
    TextInterner texts{store.get(), {}};
    std::array<DistinctField, kFields> distinct;
    std::vector<IpLists> lists;  // by IP position in by_ip
    std::unordered_map<std::string_view, DayCounts> days;
    ReportKeys keys;
    std::array<RecentIds, kFields> recent;
    // Dispositions by id, and each IP's (id, messages) in first-seen order: comparing small numbers per record
    // beats comparing texts; the texts are put in place at the end.
    DenseSet<std::string_view> disposition_texts;
    RecentIds recent_disposition;
    std::vector<std::vector<std::pair<std::uint32_t, std::int64_t>>> disposition_counts;  // by IP position
    // (IP position, reason line) to the line's place in that IP's fail_reasons.
    std::unordered_map<std::string, std::size_t> reason_at;
    // Fed shapes: each domain's latest place so far, by domain position, and (IP position, day id) to the day's
    // place in that IP's history.
    std::vector<StoredPlace> domain_last;
    std::unordered_map<std::uint64_t, std::size_t, MixHash> history_at;
    // The run's distinct DKIM key names; few, so kept run-wide rather than per IP.
    tsl::ordered_set<std::string> dkim_keys;
    std::unordered_map<std::uint64_t, std::size_t> dkim_seen;  // by hash of the pair as written
    std::vector<std::pair<std::string, std::string>> dkim_pairs;

    std::uint32_t id(Field f, std::string_view text) {
        DistinctField& field = distinct[static_cast<std::size_t>(f)];
        // Look up before keeping: a text seen before needs no copy.
        if (auto it = field.texts.find(text); it != field.texts.end())
            return static_cast<std::uint32_t>(it - field.texts.begin());
        return field.id(intern(texts, text));
    }
    // As id(), for a text of the current report's record.
    std::uint32_t record_id(Field f, std::string_view text) {
        RecentIds& cache = recent[static_cast<std::size_t>(f)];
        if (const RecentIds::Entry* e = cache.find(text)) return e->id;
        const std::uint32_t found = id(f, text);
        cache.remember(text, found);
        return found;
    }
    void add(Field f, std::size_t ip, std::uint32_t text_id) {
        const auto i = static_cast<std::size_t>(f);
        distinct[i].add(ip, lists[ip][i], text_id);
    }

    // Counts `n` messages for one reason line of an IP. Most IPs have a few lines, scanned; one whose list
    // outgrows kScanLimit has its lines found through reason_at instead.
    // A run has a few distinct signatures among millions of records: a pair seen before is found by its hash and
    // compared as written, and only a new one is spelt out.
    void note_dkim_key(const DkimAuthResult& d) {
        const std::uint64_t h = MixHash{}(std::hash<std::string_view>{}(d.selector) * 31 +
                                          std::hash<std::string_view>{}(d.domain));
        const auto [at, fresh] = dkim_seen.try_emplace(h, dkim_pairs.size());
        if (!fresh && dkim_pairs[at->second].first == d.selector && dkim_pairs[at->second].second == d.domain) return;
        if (fresh) dkim_pairs.emplace_back(d.selector, d.domain);
        dkim_keys.insert(lower_ascii(std::string(d.selector) + "._domainkey." + std::string(d.domain)));
    }

    void add_reason(IpStats& ip, std::size_t ip_index, std::string line, std::int64_t n) {
        ReasonCounts& reasons = ip.fail_reasons;
        const auto key = [ip_index](std::string_view text) {
            std::string k = std::to_string(ip_index);
            k.push_back('\0');
            k += text;
            return k;
        };
        std::size_t at = reasons.size();
        if (reasons.size() <= kScanLimit) {
            at = static_cast<std::size_t>(
                std::find_if(reasons.begin(), reasons.end(), [&line](const auto& e) { return e.first == line; }) -
                reasons.begin());
        } else if (const auto it = reason_at.find(key(line)); it != reason_at.end()) {
            at = it->second;
        }
        if (at == reasons.size()) {
            if (reasons.size() > kScanLimit) reason_at.emplace(key(line), at);
            reasons.emplace_back(std::move(line), 0);
            if (reasons.size() == kScanLimit + 1)
                for (std::size_t k = 0; k < reasons.size(); ++k) reason_at.emplace(key(reasons[k].first), k);
        }
        add_to(reasons[at].second, n);
    }

    void resolve(const ReportRecord& r) {
        const ReportMeta& m = report_of(r);
        keys.report = r.report;
        recent = {};  // places in the report before are no longer known
        recent_disposition = {};
        keys.date = intern(texts, m.date);
        keys.date_id = id(Field::dates, m.date);
        keys.org_id = id(Field::orgs, m.reporting_org);
        keys.domain_id = id(Field::domains, m.published_domain);
        // Insert first: taking begin() in the same expression could read a buffer the insertion moves.
        const auto org = out.by_org.try_emplace(m.reporting_org).first;
        keys.org_pos = static_cast<std::size_t>(org - out.by_org.begin());
        const auto domain = out.by_domain.try_emplace(m.published_domain).first;
        keys.domain_pos = static_cast<std::size_t>(domain - out.by_domain.begin());
        keys.day = &days[keys.date];
    }

    // `last` is null for records fed one by one in storing order, where each is the latest so far.
    void add(const ReportRecord& r, const StoredPlace* last = nullptr) {
        if (!keys.day || r.report != keys.report) resolve(r);
        const ReportMeta& m = report_of(r);
        const std::int64_t n = r.count;
        const bool passed = dmarc_pass(r);
        const bool spf_pass = spf_passed(r);
        const bool dkim_pass = dkim_passed(r);

        Totals& t = out.totals;
        add_to(t.messages, n);
        add_to(passed ? t.pass : t.fail, n);
        add_to(spf_pass ? t.spf_pass : t.spf_fail, n);
        add_to(dkim_pass ? t.dkim_pass : t.dkim_fail, n);
        if (r.spf_aligned) add_to(t.spf_aligned, n);
        if (r.dkim_aligned) add_to(t.dkim_aligned, n);

        auto ip_it = out.by_ip.find(r.source_ip);
        if (ip_it == out.by_ip.end()) {
            ip_it = out.by_ip.try_emplace(std::string(r.source_ip)).first;
            lists.emplace_back();
            disposition_counts.emplace_back();
        }
        const auto ip_index = static_cast<std::size_t>(ip_it - out.by_ip.begin());
        IpStats& ip = ip_it.value();
        add_to(ip.count, n);
        // A run has a few dispositions: the report's last ones are known by place, the rest by the run's set.
        std::uint32_t disposition = 0;
        if (const RecentIds::Entry* e = recent_disposition.find(r.disposition)) {
            disposition = e->id;
        } else {
            auto known = disposition_texts.find(r.disposition);
            if (known == disposition_texts.end()) known = disposition_texts.insert(intern(texts, r.disposition)).first;
            disposition = static_cast<std::uint32_t>(known - disposition_texts.begin());
            recent_disposition.remember(r.disposition, disposition);
        }
        // An IP has a disposition or three: scanning them beats hashing.
        auto& counts = disposition_counts[ip_index];
        auto disp = std::find_if(counts.begin(), counts.end(), [disposition](const auto& c) { return c.first == disposition; });
        if (disp == counts.end()) disp = counts.insert(counts.end(), {disposition, 0});
        add_to(disp->second, n);
        add(Field::dates, ip_index, keys.date_id);
        add(Field::orgs, ip_index, keys.org_id);
        add(Field::domains, ip_index, keys.domain_id);
        if (!r.envelope_from.empty())
            add(Field::envelope_froms, ip_index, record_id(Field::envelope_froms, r.envelope_from));
        if (!r.header_from.empty()) add(Field::header_froms, ip_index, record_id(Field::header_froms, r.header_from));
        for (const DkimAuthResult& d : r.dkim_details) {
            if (d.selector.empty()) continue;
            add(Field::dkim_selectors, ip_index, record_id(Field::dkim_selectors, d.selector));
            if (!d.domain.empty()) note_dkim_key(d);
        }
        add_to(passed ? ip.pass : ip.fail, n);
        if (spf_pass) add_to(ip.spf_pass, n);
        if (dkim_pass) add_to(ip.dkim_pass, n);
        if (r.spf_aligned) add_to(ip.spf_aligned, n);
        if (r.dkim_aligned) add_to(ip.dkim_aligned, n);
        if (!passed && !spf_pass) add_to(ip.fail_spf_not_pass, n);
        if (!last) {
            ip.history.push_back(HistoryEntry{keys.date, n, passed ? n : 0, passed ? 0 : n});
        } else {
            const std::uint64_t day_key = (static_cast<std::uint64_t>(ip_index) << 32) | keys.date_id;
            const auto [at, fresh] = history_at.try_emplace(day_key, ip.history.size());
            if (fresh) ip.history.push_back(HistoryEntry{keys.date, 0, 0, 0});
            HistoryEntry& h = ip.history[at->second];
            add_to(h.count, n);
            add_to(passed ? h.pass : h.fail, n);
        }
        if (!passed) {
            DomainFails& df = ip.domain_fails.try_emplace(m.published_domain).first.value();
            add_to(df.fail, n);
            if (let_through(r)) add_to(df.let_through, n);
            for (std::string& line : fail_reasons(r)) add_reason(ip, ip_index, std::move(line), n);
        }

        DomainStats& dom = (out.by_domain.begin() + static_cast<std::ptrdiff_t>(keys.domain_pos)).value();
        add_to(dom.count, n);
        add_to(passed ? dom.pass : dom.fail, n);
        add_to(spf_pass ? dom.spf_pass : dom.spf_fail, n);
        add_to(dkim_pass ? dom.dkim_pass : dom.dkim_fail, n);
        // The latest record of a domain leaves its policy; comparing first spares a copy per record.
        bool latest = true;
        if (last) {
            if (domain_last.size() <= keys.domain_pos) domain_last.resize(keys.domain_pos + 1);
            latest = *last >= domain_last[keys.domain_pos];
            if (latest) domain_last[keys.domain_pos] = *last;
        }
        if (latest && dom.policy != m.policy) dom.policy = m.policy;

        OrgStats& org = (out.by_org.begin() + static_cast<std::ptrdiff_t>(keys.org_pos)).value();
        add_to(org.count, n);
        add_to(passed ? org.pass : org.fail, n);

        add_to(keys.day->total, n);
        add_to(passed ? keys.day->pass : keys.day->fail, n);
    }

    AggregateResult finish() {
        out.dkim_keys.assign(dkim_keys.begin(), dkim_keys.end());
        dkim_keys = {};
        dkim_seen = {};
        dkim_pairs = {};
        keys = {};
        reason_at = {};
        domain_last = {};
        history_at = {};
        std::array<std::vector<std::uint32_t>, kFields> ranks;
        for (std::size_t f = 0; f < kFields; ++f) {
            distinct[f].indexed = {};
            ranks[f] = distinct[f].ranks();
        }
        std::size_t i = 0;
        for (auto it = out.by_ip.begin(); it != out.by_ip.end(); ++it, ++i) {
            IpStats& ip = it.value();
            for (std::size_t f = 0; f < kFields; ++f) {
                std::vector<std::uint32_t>& ids = lists[i][f];
                const auto& rank = ranks[f];
                std::sort(ids.begin(), ids.end(),
                          [&rank](std::uint32_t a, std::uint32_t b) { return rank[a] < rank[b]; });
                const auto& all = distinct[f].texts.values_container();
                std::vector<std::string_view>& dest = ip.*kLists[f];
                dest.reserve(ids.size());
                for (std::uint32_t id : ids) dest.push_back(all[id]);
            }
            const auto& disposition_names = disposition_texts.values_container();
            ip.dispositions.reserve(disposition_counts[i].size());
            for (const auto& [id, count] : disposition_counts[i])
                ip.dispositions.emplace(std::string(disposition_names[id]), count);
            ip.flags = flag(ip, ip.dates.size(), ip.domains.size());
            rank_reasons(ip.fail_reasons);
            // Hand spare memory back before the next IP's lists are built.
            lists[i] = {};
            disposition_counts[i] = {};
            ip.history.shrink_to_fit();
        }

        std::vector<std::pair<std::string_view, DayCounts>> ordered_days(days.begin(), days.end());
        std::sort(ordered_days.begin(), ordered_days.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        out.timeline.reserve(ordered_days.size());
        for (const auto& [day, counts] : ordered_days) out.timeline.emplace(std::string(day), counts);
        out.texts = std::move(store);
        return std::move(out);
    }
};

void AggregateStateFree::operator()(AggregateState* state) const { delete state; }

Aggregation begin_aggregate() { return Aggregation(new AggregateState); }

void aggregate_more(AggregateState& state, std::span<const ReportRecord> records) {
    for (const ReportRecord& r : records) state.add(r);
}

void aggregate_shape(AggregateState& state, const RecordShape& shape) { state.add(shape.record, &shape.last); }

AggregateResult finish_aggregate(Aggregation state) { return state->finish(); }

AggregateResult aggregate(std::span<const ReportRecord> records) {
    Aggregation state = begin_aggregate();
    aggregate_more(*state, records);
    return finish_aggregate(std::move(state));
}

}  // namespace vk
