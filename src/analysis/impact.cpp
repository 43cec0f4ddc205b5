/*
 * Works out, for each published domain, how many failing messages p=reject would stop and who sent
 * them, then puts the answer into words. policy_impact makes one entry per domain, credits
 * failures to identified sender groups by walking their addresses, and leaves the remainder to
 * unknown senders. The state that identification returns is meant to be passed on as `id`, where
 * it decides whether that remainder can hold a domain back from ready. verdict_text and
 * impact_line only format a finished entry.
 */
#include "analysis/impact.h"

#include <algorithm>
#include <unordered_map>

#include "common/format.h"
#include "common/text.h"

namespace vk {

namespace {

// Names listed on one console line; the rest are counted.
constexpr std::size_t MAX_NAMES = 5;

std::string plural(std::size_t n, std::string_view word) {
    return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

}  // namespace

Identification identification(bool geo_asked, bool rdns_asked, std::span<const std::string> ips, const GeoMap& geo,
                              const RdnsMap& rdns) {
    if (!geo_asked && !rdns_asked) return Identification::off;
    // With no addresses nothing was left unnamed, so a lookup that had nothing to ask does not
    // count as failed.
    if (ips.empty()) return Identification::done;
    std::size_t located = 0, named = 0;
    for (const std::string& ip : ips) {
        // An entry that is present but blank (a default GeoInfo, or an empty host below) counts as
        // no answer.
        if (const auto g = geo.find(ip); g != geo.end() && g->second != GeoInfo{}) ++located;
        if (const auto r = rdns.find(ip); r != rdns.end() && !r->second.host.empty()) ++named;
    }
    // Doubling the count avoids rounding an odd half: of 5 addresses, 3 answers are enough (6 >=
    // 5) and 2 are not (4 < 5).
    const auto half = [&ips](std::size_t n) { return n * 2 >= ips.size(); };
    // One asked lookup that reaches half is enough. A lookup that was not asked cannot decide,
    // even if its map has entries.
    if ((geo_asked && half(located)) || (rdns_asked && half(named))) return Identification::done;
    return Identification::failed;
}

std::string_view unidentified_reason(Identification id) {
    switch (id) {
        case Identification::off: return "lookups were off";
        case Identification::failed: return "lookups failed";
        case Identification::done: break;
    }
    return {};
}

std::vector<DomainImpact> policy_impact(const AggregateResult& agg, std::span<const SenderGroup> sender_groups,
                                        Identification id) {
    std::vector<DomainImpact> out;
    out.reserve(agg.by_domain.size());
    // Maps a domain to its index in `out`. The keys are views of the names in `agg`, not of the
    // copies in `out`, so moving entries into `out` does not disturb them.
    std::unordered_map<std::string_view, std::size_t> at;
    for (const auto& [domain, stats] : agg.by_domain) {
        at.emplace(domain, out.size());
        DomainImpact d;
        d.domain = domain;
        d.policy = stats.policy;
        d.messages = stats.count;
        d.stopped = stats.fail;
        out.push_back(std::move(d));
    }
    // Every failure and every let-through first; what the services do not claim is unknown.
    std::vector<std::int64_t> let(out.size(), 0);
    // `let` runs parallel to `out` and takes in every address, in a sender group or not. The known
    // part is subtracted from it further down.
    for (const auto& [ip, stats] : agg.by_ip)
        for (const auto& [domain, fails] : stats.domain_fails)
            if (const auto where = at.find(domain); where != at.end())
                let[where->second] = sat_add(let[where->second], fails.let_through);

    // Sender groups come most messages first, so equal failures keep that order.
    for (const SenderGroup& g : sender_groups) {
        // Unknown groups are not added up anywhere: their failures surface as the remainder once
        // the known ones are subtracted.
        if (g.category == "unknown") continue;
        for (const std::string& ip : g.ips) {
            const auto stats = agg.by_ip.find(ip);
            if (stats == agg.by_ip.end()) continue;
            for (const auto& [domain, fails] : stats->second.domain_fails) {
                const auto where = at.find(domain);
                if (where == at.end()) continue;
                DomainImpact& d = out[where->second];
                d.from_known = sat_add(d.from_known, fails.fail);
                d.let_through_known = sat_add(d.let_through_known, fails.let_through);
                // The name is the key, so all addresses of a group add to one service entry per
                // domain.
                auto s = std::find_if(d.services.begin(), d.services.end(),
                                      [&g](const ServiceImpact& x) { return x.name == g.name; });
                if (s == d.services.end()) s = d.services.insert(d.services.end(), ServiceImpact{g.name, 0, 0});
                s->fail = sat_add(s->fail, fails.fail);
                s->let_through = sat_add(s->let_through, fails.let_through);
            }
        }
    }

    for (std::size_t i = 0; i < out.size(); ++i) {
        DomainImpact& d = out[i];
        // With 100 stopped and 70 from known services, 30 are left as unknown. An address listed
        // in two groups would be counted twice as known, so the floor of 0 keeps the remainder
        // from going negative.
        d.from_unknown = std::max<std::int64_t>(d.stopped - d.from_known, 0);
        d.let_through_unknown = std::max<std::int64_t>(let[i] - d.let_through_known, 0);
        // Drops services without failures under this domain. This and the sort must come before
        // `hit` is filled, because both move the elements its pointers refer to.
        std::erase_if(d.services, [](const ServiceImpact& s) { return s.fail <= 0; });
        std::stable_sort(d.services.begin(), d.services.end(),
                         [](const ServiceImpact& a, const ServiceImpact& b) { return a.fail > b.fail; });
        std::vector<const ServiceImpact*> hit;
        std::int64_t broken = 0;
        for (const ServiceImpact& s : d.services) {
            // What enforcement would newly hit: 40 failures with 15 let through leave 25. The min
            // keeps the result from going below 0.
            const std::int64_t n = s.fail - std::min(s.let_through, s.fail);
            if (n <= 0) continue;
            broken = sat_add(broken, n);
            hit.push_back(&s);
        }
        // Ranks by the newly hit messages, not by all failures: 100 failures with 90 let through
        // (10) come after 30 with none let through (30).
        std::stable_sort(hit.begin(), hit.end(), [](const ServiceImpact* a, const ServiceImpact* b) {
            return a->fail - a->let_through > b->fail - b->let_through;
        });
        d.identification = id;
        if (id != Identification::done)
            d.unidentified = std::max<std::int64_t>(d.from_unknown - d.let_through_unknown, 0);
        // At most 0.1 % of the domain's messages: broken * 1000 <= messages, without overflow.
        const bool broken_few = broken <= std::max<std::int64_t>(d.messages, 0) / 1000;
        // Under 1,000 messages the limit is 0, so a single broken message is enough. At 25,000
        // messages 25 are tolerated and 26 are not. Within the limit fix_first stays empty, even
        // though `hit` may hold services.
        if (!broken_few)
            for (const ServiceImpact* s : hit) d.fix_first.push_back(s->name);
        // A known broken service is advice enough; senders nobody could name are never taken as safe to stop.
        if (lower_ascii(trim_space(d.policy)) == "reject")
            d.verdict = Verdict::enforced;
        else if (!broken_few)
            d.verdict = Verdict::not_ready;
        else if (d.unidentified > 0)
            d.verdict = Verdict::not_known;
        else
            d.verdict = Verdict::ready;
    }
    return out;
}

std::string verdict_text(const DomainImpact& impact) {
    if (impact.verdict == Verdict::enforced) return "Enforced";
    if (impact.verdict == Verdict::ready) return "Ready for p=reject";
    if (impact.verdict == Verdict::not_known)
        return "Not known: " + group_thousands(impact.unidentified) +
               (impact.unidentified == 1 ? " message" : " messages") +
               " from senders that could not be identified (" + std::string(unidentified_reason(impact.identification)) +
               ")";
    // For an entry made by policy_impact the list has at least one name here, since not_ready
    // needs broken messages and those come from a service in `hit`.
    std::string out = "Not ready: fix " + plural(impact.fix_first.size(), "service") + " first: ";
    for (std::size_t i = 0; i < impact.fix_first.size(); ++i) {
        if (i > 0) out += ", ";
        out += impact.fix_first[i];
    }
    return out;
}

std::string impact_line(const DomainImpact& impact) {
    std::string out = "  \u2696  " + impact.domain + " at p=reject: ";
    if (impact.stopped <= 0) return out + "nothing stopped \u2014 no message failed DMARC";
    out += group_thousands(impact.stopped) + " msgs stopped \u2014 " + group_thousands(impact.from_known) + " from ";
    const std::size_t n = impact.services.size();
    if (n == 0) {
        out += "known services";
    } else {
        out += plural(n, "known service") + " (";
        for (std::size_t i = 0; i < n && i < MAX_NAMES; ++i) {
            if (i > 0) out += ", ";
            out += impact.services[i].name;
        }
        // Seven services give five names and ", +2 more".
        if (n > MAX_NAMES) out += ", +" + std::to_string(n - MAX_NAMES) + " more";
        out += ")";
    }
    out += ", " + group_thousands(impact.from_unknown) + " from unknown senders";
    const std::int64_t let = sat_add(impact.let_through_known, impact.let_through_unknown);
    if (let > 0) out += "; " + group_thousands(let) + " of them already let through by receivers";
    return out;
}

}  // namespace vk
