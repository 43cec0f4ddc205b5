#include "analysis/aggregate.h"

#include <tsl/ordered_set.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/reasons.h"
#include "common/format.h"

namespace vk {

namespace {

// The per-IP fields that hold the distinct values of a record field, sorted.
enum class Field : std::size_t { dates, orgs, domains, envelope_froms, header_froms, dkim_selectors };
constexpr std::size_t kFields = 6;
constexpr std::array<std::vector<std::string> IpStats::*, kFields> kLists = {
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

// The distinct values of one record field over the run. Each text is stored once, as a view into the records
// (which outlive the pass), and is known by its position. Most IPs have a handful of values per field, so
// their lists are scanned; an IP whose list outgrows kScanLimit has its (IP, text) pairs hashed here instead,
// which keeps the work per record constant either way.
struct DistinctField {
    DenseSet<std::string_view> texts;
    DenseSet<std::uint64_t, MixHash> indexed;

    void add(std::size_t ip, std::vector<std::uint32_t>& list, std::string_view text) {
        // Insert first: taking begin() in the same expression could read a buffer the insertion moves.
        const auto inserted = texts.insert(text).first;
        const auto id = static_cast<std::uint32_t>(inserted - texts.begin());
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

}  // namespace

AggregateResult aggregate(std::span<const ReportRecord> records) {
    AggregateResult out;
    std::array<DistinctField, kFields> distinct;
    std::vector<IpLists> lists;  // by IP position in by_ip
    auto add_distinct = [&distinct, &lists](Field f, std::size_t ip, std::string_view text) {
        const auto i = static_cast<std::size_t>(f);
        distinct[i].add(ip, lists[ip][i], text);
    };
    std::unordered_map<std::string_view, DayCounts> days;
    // (IP position, reason line) to the line's place in that IP's fail_reasons.
    std::unordered_map<std::string, std::size_t> reason_at;

    for (const ReportRecord& r : records) {
        const std::int64_t n = r.count;
        const bool passed = r.dkim_aligned || r.spf_aligned;
        const bool spf_pass = r.spf_policy == "pass";
        const bool dkim_pass = r.dkim_policy == "pass";

        Totals& t = out.totals;
        add_to(t.messages, n);
        add_to(passed ? t.pass : t.fail, n);
        add_to(spf_pass ? t.spf_pass : t.spf_fail, n);
        add_to(dkim_pass ? t.dkim_pass : t.dkim_fail, n);
        if (r.spf_aligned) add_to(t.spf_aligned, n);
        if (r.dkim_aligned) add_to(t.dkim_aligned, n);

        auto [ip_it, ip_new] = out.by_ip.try_emplace(r.source_ip);
        const auto ip_index = static_cast<std::size_t>(ip_it - out.by_ip.begin());
        if (ip_new) lists.emplace_back();
        IpStats& ip = ip_it.value();
        add_to(ip.count, n);
        auto disp = ip.dispositions.try_emplace(r.disposition, 0).first;
        add_to(disp.value(), n);
        add_distinct(Field::dates, ip_index, r.date);
        add_distinct(Field::orgs, ip_index, r.reporting_org);
        add_distinct(Field::domains, ip_index, r.published_domain);
        if (!r.envelope_from.empty()) add_distinct(Field::envelope_froms, ip_index, r.envelope_from);
        if (!r.header_from.empty()) add_distinct(Field::header_froms, ip_index, r.header_from);
        for (const DkimAuthResult& d : r.dkim_details)
            if (!d.selector.empty()) add_distinct(Field::dkim_selectors, ip_index, d.selector);
        add_to(passed ? ip.pass : ip.fail, n);
        if (spf_pass) add_to(ip.spf_pass, n);
        if (dkim_pass) add_to(ip.dkim_pass, n);
        if (r.spf_aligned) add_to(ip.spf_aligned, n);
        if (r.dkim_aligned) add_to(ip.dkim_aligned, n);
        ip.history.push_back(HistoryEntry{r.date, n, passed ? n : 0, passed ? 0 : n});
        if (!passed) {
            DomainFails& df = ip.domain_fails.try_emplace(r.published_domain).first.value();
            add_to(df.fail, n);
            if (let_through(r)) add_to(df.let_through, n);
            for (std::string& line : fail_reasons(r)) {
                std::string key = std::to_string(ip_index);
                key.push_back('\0');
                key += line;
                const auto [at, fresh] = reason_at.try_emplace(std::move(key), ip.fail_reasons.size());
                if (fresh) ip.fail_reasons.emplace_back(std::move(line), 0);
                add_to(ip.fail_reasons[at->second].second, n);
            }
        }

        DomainStats& dom = out.by_domain.try_emplace(r.published_domain).first.value();
        add_to(dom.count, n);
        add_to(passed ? dom.pass : dom.fail, n);
        add_to(spf_pass ? dom.spf_pass : dom.spf_fail, n);
        add_to(dkim_pass ? dom.dkim_pass : dom.dkim_fail, n);
        dom.policy = r.policy;

        OrgStats& org = out.by_org.try_emplace(r.reporting_org).first.value();
        add_to(org.count, n);
        add_to(passed ? org.pass : org.fail, n);

        DayCounts& day = days[r.date];
        add_to(day.total, n);
        add_to(passed ? day.pass : day.fail, n);
    }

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
            std::sort(ids.begin(), ids.end(), [&rank](std::uint32_t a, std::uint32_t b) { return rank[a] < rank[b]; });
            const auto& texts = distinct[f].texts.values_container();
            std::vector<std::string>& dest = ip.*kLists[f];
            dest.reserve(ids.size());
            for (std::uint32_t id : ids) dest.emplace_back(texts[id]);
        }
        ip.flags = flag(ip, ip.dates.size(), ip.domains.size());
        rank_reasons(ip.fail_reasons);
        // Hand spare memory back before the next IP's lists are built.
        lists[i] = {};
        ip.history.shrink_to_fit();
    }

    std::vector<std::pair<std::string_view, DayCounts>> ordered_days(days.begin(), days.end());
    std::sort(ordered_days.begin(), ordered_days.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.timeline.reserve(ordered_days.size());
    for (const auto& [day, counts] : ordered_days) out.timeline.emplace(std::string(day), counts);
    return out;
}

}  // namespace vk
