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

#include "common/format.h"

namespace vk {

namespace {

// The per-IP fields that hold the distinct values of a record field, sorted.
enum class Field : std::size_t { dates, orgs, domains, envelope_froms, header_froms, dkim_selectors };
constexpr std::size_t kFields = 6;
constexpr std::array<std::vector<std::string> IpStats::*, kFields> kLists = {
    &IpStats::dates,         &IpStats::orgs,         &IpStats::domains,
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

// Distinct values of one field for every IP. Each text is stored once, as a view into the records (which
// outlive the pass), and each (IP, text) pair is hashed once; that keeps the pass at constant work per
// record without a hash set per IP.
struct DistinctField {
    DenseSet<std::string_view> texts;              // text id = position
    DenseSet<std::uint64_t, MixHash> pairs;        // (IP index << 32) | text id

    void add(std::size_t ip, std::string_view text) {
        // Insert first: taking begin() before the insertion would read a buffer the insertion may move.
        const auto inserted = texts.insert(text).first;
        const auto id = static_cast<std::uint64_t>(inserted - texts.begin());
        pairs.insert((static_cast<std::uint64_t>(ip) << 32) | id);
    }
};

void add_to(std::int64_t& counter, std::int64_t n) { counter = sat_add(counter, n); }

// Suspicion flags of one IP, in rule order.
std::vector<std::string> flag(const IpStats& ip, std::size_t n_dates, std::size_t n_domains) {
    std::vector<std::string> flags;
    if (ip.count > 0 && static_cast<double>(ip.fail) / static_cast<double>(ip.count) > 0.5) flags.emplace_back("high-fail");
    if (n_dates == 1 && ip.count > 100) flags.emplace_back("single-day-spike");
    if (n_domains > 3) flags.emplace_back("multi-domain");
    if (ip.count > 0 && ip.fail == ip.count && ip.count > 10) flags.emplace_back("total-fail");
    return flags;
}

// Writes each IP's distinct values of one field as a sorted list; returns how many each IP has.
std::vector<std::size_t> finish_field(DistinctField& field, AggregateResult& out, std::vector<std::string> IpStats::*list) {
    const std::size_t n_ips = out.by_ip.size();
    // Group the pairs by IP (counting sort), so each IP's texts are sorted once.
    std::vector<std::size_t> start(n_ips + 1, 0);
    for (std::uint64_t pair : field.pairs) ++start[(pair >> 32) + 1];
    for (std::size_t i = 0; i < n_ips; ++i) start[i + 1] += start[i];
    std::vector<std::uint32_t> ids(field.pairs.size());
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::uint64_t pair : field.pairs) ids[fill[pair >> 32]++] = static_cast<std::uint32_t>(pair & 0xFFFFFFFFU);
    field.pairs = {};

    const auto& texts = field.texts.values_container();
    std::vector<std::size_t> sizes(n_ips);
    std::size_t i = 0;
    for (auto it = out.by_ip.begin(); it != out.by_ip.end(); ++it, ++i) {
        const auto first = ids.begin() + static_cast<std::ptrdiff_t>(start[i]);
        const auto last = ids.begin() + static_cast<std::ptrdiff_t>(start[i + 1]);
        // string_view compares bytes as unsigned, which is code-point order for UTF-8.
        std::sort(first, last, [&texts](std::uint32_t a, std::uint32_t b) { return texts[a] < texts[b]; });
        std::vector<std::string>& dest = it.value().*list;
        dest.reserve(static_cast<std::size_t>(last - first));
        for (auto id = first; id != last; ++id) dest.emplace_back(texts[*id]);
        sizes[i] = static_cast<std::size_t>(last - first);
    }
    return sizes;
}

}  // namespace

AggregateResult aggregate(std::span<const ReportRecord> records) {
    AggregateResult out;
    std::array<DistinctField, kFields> distinct;
    auto add_distinct = [&distinct](Field f, std::size_t ip, std::string_view text) {
        distinct[static_cast<std::size_t>(f)].add(ip, text);
    };
    std::unordered_map<std::string_view, DayCounts> days;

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

        auto ip_it = out.by_ip.try_emplace(r.source_ip).first;
        const auto ip_index = static_cast<std::size_t>(ip_it - out.by_ip.begin());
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

    std::vector<std::size_t> n_dates;
    std::vector<std::size_t> n_domains;
    for (std::size_t f = 0; f < kFields; ++f) {
        auto sizes = finish_field(distinct[f], out, kLists[f]);
        if (static_cast<Field>(f) == Field::dates) n_dates = std::move(sizes);
        if (static_cast<Field>(f) == Field::domains) n_domains = std::move(sizes);
        distinct[f] = {};
    }
    std::size_t i = 0;
    for (auto it = out.by_ip.begin(); it != out.by_ip.end(); ++it, ++i)
        it.value().flags = flag(it->second, n_dates[i], n_domains[i]);

    std::vector<std::pair<std::string_view, DayCounts>> ordered_days(days.begin(), days.end());
    std::sort(ordered_days.begin(), ordered_days.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.timeline.reserve(ordered_days.size());
    for (const auto& [day, counts] : ordered_days) out.timeline.emplace(std::string(day), counts);
    return out;
}

}  // namespace vk
