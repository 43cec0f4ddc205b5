/*
 * Turns a run's figures and the DNS lookup results into a list of prioritised advice, each entry
 * with a title, a detail and an action. build_recommendations goes through policy, failing
 * senders, services to fix first, alignment rates and the live SPF and DMARC records, then sorts
 * by priority. The senders' step has to come before the fix-first step, which finds earlier advice
 * by its title and replaces the action. The DKIM key and DMARC record checks build separate lists
 * from the DNS results alone.
 */
#include "analysis/recommendations.h"

#include <algorithm>
#include <optional>
#include <string>

#include "common/format.h"
#include "common/text.h"

namespace vk {

namespace {

// A `domain` argument equal to this label stands for no single domain, so build_recommendations
// gives no advice about missing records for it.
constexpr std::string_view kAllDomains = "all domains";
constexpr std::string_view kSampleAddress = "dmarc@your-domain.example";

// A group of these categories is passed over in build_recommendations when it has more passing
// than failing messages.
bool is_reporter_category(std::string_view category) { return category == "cloud" || category == "security"; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Counts matches that do not overlap, resuming the search behind each one. `part` must not be
// empty: the search would then find the same place again and never end.
std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The domain a reason line names after `marker` ("d=" or "for "), up to the next space, comma or parenthesis.
std::string_view named_domain(std::string_view line, std::string_view marker) {
    // With "d=", the line "DKIM passed for d=mail.example.net (selector s1), which ..." gives
    // "mail.example.net". A name at the end of the line is taken whole, since substr accepts npos
    // as a length. The result is a view into `line`.
    const std::size_t at = line.find(marker);
    if (at == std::string_view::npos) return {};
    std::string_view rest = line.substr(at + marker.size());
    return rest.substr(0, rest.find_first_of(" ,("));
}

// The fix-first recommendation of each service a not-ready verdict names, once per service in verdict order; a
// failing-sender recommendation made already for the service gets the concrete fix as its action instead.
void fix_first_services(std::vector<Recommendation>& recs, std::span<const SenderGroup> sender_groups,
                        std::span<const DomainImpact> impact) {
    // Gathers one service over all domains that name it. The views point into `impact`, which must
    // stay unchanged while the hits are in use.
    struct Hit {
        std::string_view name;
        std::vector<std::string_view> domains;
        std::int64_t messages = 0;
    };
    std::vector<Hit> hits;
    for (const DomainImpact& d : impact) {
        if (d.fix_first.empty()) continue;
        for (const std::string& name : d.fix_first) {
            auto hit = std::find_if(hits.begin(), hits.end(), [&name](const Hit& h) { return h.name == name; });
            if (hit == hits.end()) hit = hits.insert(hits.end(), Hit{name, {}, 0});
            hit->domains.push_back(d.domain);
            // Counts the same way as policy_impact, failures less those let through, summed over
            // domains: 25 under one and 10 under another give 35.
            for (const ServiceImpact& s : d.services)
                if (s.name == name) hit->messages = sat_add(hit->messages, s.fail - std::min(s.let_through, s.fail));
        }
    }
    for (const Hit& hit : hits) {
        const auto group = std::find_if(sender_groups.begin(), sender_groups.end(),
                                        [&hit](const SenderGroup& g) { return g.name == hit.name; });
        // A service without a sender group is skipped, because both the fix and the detail are
        // worded from the group's data.
        if (group == sender_groups.end()) continue;
        std::string domains;
        for (std::size_t i = 0; i < hit.domains.size(); ++i) {
            // The last name is joined with "and", the others with commas: "a.example, b.example
            // and c.example".
            if (i > 0) domains += i + 1 == hit.domains.size() ? " and " : ", ";
            domains += hit.domains[i];
        }
        // The fix is worded for the first domain that names the service, even when the detail
        // lists several.
        std::string action = service_fix(*group, hit.domains.front());
        // The title doubles as the key that finds the advice made in build_recommendations, so
        // both places must spell it exactly alike.
        const std::string title = "Fix authentication for " + group->name;
        const auto made = std::find_if(recs.begin(), recs.end(), [&title](const Recommendation& r) { return r.title == title; });
        if (made != recs.end()) {
            // Only the action changes; the earlier entry keeps its detail and priority, and no
            // second entry with the same title appears.
            made->action = std::move(action);
            continue;
        }
        std::string detail = group->name + " sent " + group_thousands(hit.messages) +
                             " failing message(s) for " + domains + " that p=reject would stop";
        // Override lines tell what the receiver did, not what broke, so the first other line is
        // quoted. Calling it the most frequent relies on the group's list being ranked already.
        const auto top = std::find_if(group->fail_reasons.begin(), group->fail_reasons.end(),
                                      [](const auto& r) { return !r.first.starts_with("Receiver applied"); });
        if (top != group->fail_reasons.end()) detail += "; most often: " + top->first;
        detail += ". Fix it before moving to p=reject, or its legitimate mail will be rejected.";
        recs.push_back(Recommendation{1, title, std::move(detail), std::move(action)});
    }
}

}  // namespace

// Picks the fix from the service's reason lines, going down the list until one matches, so with a
// ranked list the most frequent usable cause decides. The tests compare the wording of the reason
// lines: a pass without alignment needs another signing or bounce domain, while a failure needs
// working DKIM or SPF. Each fix includes DKIM signing for `domain`.
std::string service_fix(const SenderGroup& service, std::string_view domain) {
    const std::string& name = service.name;
    const std::string dom(domain);
    const std::string dkim_fix = "In " + name + ", set up DKIM signing with d=" + dom +
                                 " and publish the public key it gives you in " + dom + "'s DNS";
    for (const auto& [line, count] : service.fail_reasons) {
        const std::string_view text = line;
        // This must be tested before the general "DKIM " case below, which would also match and
        // lose the hint about today's signer.
        if (text.starts_with("DKIM passed for d=")) {
            const std::string signer(named_domain(text, "d="));
            return dkim_fix + " (it signs with d=" + signer + " today, which does not align)";
        }
        // SPF itself works here but for the service's own bounce domain, so adding servers to an
        // SPF record would not help; the bounce domain has to move under `domain`.
        if (text.starts_with("SPF passed for ")) {
            const std::string bounce(named_domain(text, "for "));
            return "In " + name + ", set a custom Return-Path (bounce) domain under " + dom + " instead of " + bounce +
                   ", and set up DKIM signing with d=" + dom;
        }
        // A line such as "SPF softfail for example.com" names the domain whose record needs the
        // change. A line without a domain ("SPF none with no domain given") gives nothing to act
        // on, and the search goes on.
        if (text.starts_with("SPF ") && !text.starts_with("SPF passed") && text.find(" for ") != std::string_view::npos) {
            const std::string bounce(named_domain(text, "for "));
            return "Add " + name + "'s sending servers (its include: mechanism or IP ranges) to the SPF record of " +
                   bounce + ", and set up DKIM signing with d=" + dom + " in " + name;
        }
        // Takes the DKIM lines left over and a missing signature. "No SPF result" and override
        // lines match no test and are passed over.
        if (text.starts_with("DKIM ") || text == "No DKIM signature") return dkim_fix;
    }
    // Reached when no line pointed to a cause, also with an empty list, so both ways to align are
    // offered.
    return dkim_fix + ", or add its sending servers to " + dom + "'s SPF record";
}

// Reads the policy from the live DMARC record by splitting it at semicolons: "v=DMARC1; p=none;
// sp=reject" gives "none", and sp= is not mistaken for it because a piece must begin with p=. No
// record, no p= tag or an empty value gives nullopt, and build_recommendations then falls back to
// the policy in the reports.
std::optional<std::string> live_policy(const DnsRecords& dns_records) {
    const std::string_view text = dns_records.dmarc ? std::string_view(*dns_records.dmarc) : std::string_view();
    // The last piece has no semicolon behind it, so `end` becomes the size and `start` one more,
    // which ends the loop. Start may equal the size, where substr still gives an empty piece.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = trim_space(text.substr(start, end - start));
        start = end + 1;
        if (!piece.starts_with("p=")) continue;
        // Only the first p= tag counts, even when its value is empty.
        const std::string_view value = trim_space(piece.substr(2));
        if (value.empty()) return std::nullopt;
        return lower_text(value);
    }
    return std::nullopt;
}

// Adds advice section by section and sorts it at the end, so the order of the sections only
// decides between entries of equal priority. An empty `impact` simply adds no fix-first advice.
std::vector<Recommendation> build_recommendations(const AggregateResult& agg,
                                                  std::span<const SenderGroup> sender_groups,
                                                  const DnsRecords& dns_records, std::string_view domain,
                                                  std::span<const DomainImpact> impact) {
    std::vector<Recommendation> recs;
    auto rec = [&recs](int priority, std::string title, std::string detail, std::string action = {}) {
        recs.push_back(Recommendation{priority, std::move(title), std::move(detail), std::move(action)});
    };
    const std::string dom_text(domain);

    // A: DMARC policy per published domain; a live policy overrides what the reports say.
    const std::optional<std::string> live = live_policy(dns_records);
    for (const auto& [dom, stats] : agg.by_domain) {
        const std::string& policy = live ? *live : stats.policy;
        // Only these two policies have a next step to advise; p=reject or any other value adds
        // nothing.
        if (policy == "none") {
            rec(1, "Upgrade DMARC policy from p=none",
                "Your domain '" + dom +
                    "' is set to p=none \u2014 DMARC is monitoring only. Spoofed emails are not being blocked. Once "
                    "you "
                    "have confirmed all legitimate senders are passing, move to p=quarantine.",
                "Update your DMARC record: change p=none to p=quarantine");
        } else if (policy == "quarantine") {
            rec(3, "Consider moving to p=reject",
                "Domain '" + dom +
                    "' is at p=quarantine. Spoofed emails go to spam but are not fully blocked. If pass rates are "
                    "consistently high, move to p=reject.",
                "Update DMARC record: change p=quarantine to p=reject");
        }
    }

    // B: failing senders. Mail forwarded through big mailbox and security providers fails by nature, so those
    // count only when most of their mail fails.
    for (const SenderGroup& g : sender_groups) {
        // Fewer than 10 failures are too few to act on, however high their share. The count is the
        // base of the percentage below, so a group without messages has to be left out first.
        if (g.fail < 10 || g.count == 0) continue;
        const int fail_pct = pct_int(g.fail, g.count);
        // 12 failures among 20 messages (60 %) go on; 12 among 100 (12 %) do not.
        if (fail_pct < 50) continue;
        if (is_reporter_category(g.category) && g.pass > g.fail) continue;
        // An identified service can be told to repair its setup. An unknown sender may be
        // spoofing, so it gets advice to investigate, at a lower priority.
        if (g.category != "unknown") {
            rec(1, "Fix authentication for " + g.name,
                g.name + " is sending " + group_thousands(g.count) + " messages from " + std::to_string(g.ip_count) +
                    " IP(s) but " + std::to_string(fail_pct) +
                    "% are failing DMARC. Check their DKIM signing setup and that their sending domain is included in "
                    "your SPF record.",
                "Check " + g.name + "'s documentation for SPF/DKIM configuration");
            continue;
        }
        const std::string first_ip = g.ip_details.empty() ? "?" : g.ip_details.front().ip;
        std::string first_ips;
        // The action lists three addresses at most; the title carries just one, or "?" when the
        // group has no address details.
        for (std::size_t i = 0; i < g.ips.size() && i < 3; ++i) {
            if (i > 0) first_ips += ", ";
            first_ips += g.ips[i];
        }
        rec(2, "Investigate unknown sender (" + first_ip + ")",
            "An unidentified sender sent " + group_thousands(g.count) + " messages with " + std::to_string(fail_pct) +
                "% failing DMARC. This may be spoofing or an unrecognised legitimate service.",
            "Investigate IP(s): " + first_ips);
    }

    // The services a not-ready verdict names, each with its fix, so the verdict and the advice agree.
    fix_first_services(recs, sender_groups, impact);

    // C: alignment rates, DKIM first.
    const Totals& t = agg.totals;
    // Without messages there is no rate to judge.
    if (t.messages > 0) {
        const int dkim_pct = pct_int(t.dkim_aligned, t.messages);
        const int spf_pct = pct_int(t.spf_aligned, t.messages);
        // 79 % gives the advice and 80 % does not. SPF is tested on its own below, so a run can
        // get both.
        if (dkim_pct < 80)
            rec(2, "Low DKIM alignment rate",
                "Only " + std::to_string(dkim_pct) +
                    "% of messages have DKIM alignment. DKIM is the more reliable of the two mechanisms (SPF breaks "
                    "through forwarding). Enable DKIM signing on all your sending platforms.",
                "Enable DKIM signing on all sending services");
        if (spf_pct < 80)
            rec(2, "Low SPF alignment rate",
                "Only " + std::to_string(spf_pct) +
                    "% of messages have SPF alignment. Check that your SPF record includes all authorised sending IPs "
                    "and services.",
                "Audit and update your SPF record");
    }

    // D and E: the live records, judged only when the lookup ran for a real domain. A query that failed says
    // nothing about its record, so it never counts as the record missing.
    const bool lookup_ran = !dns_records.empty();
    // The advice on a missing record puts the domain into its text, so it needs a single, named
    // one.
    const bool real_domain = !domain.empty() && domain != kAllDomains;
    // An absent record and an empty one are treated alike from here on.
    const std::string spf = dns_records.spf.value_or("");
    if (!spf.empty()) {
        // Only include: terms are counted, and the advice starts at nine of them, short of the
        // limit of 10. Mechanisms such as a and mx also cost lookups under SPF's rules.
        const std::size_t includes = count_of(spf, "include:");
        if (includes > 8)
            rec(2, "SPF record approaching DNS lookup limit",
                "Your SPF record has " + std::to_string(includes) +
                    " includes. The RFC limit is 10 DNS lookups \u2014 exceeding it causes SPF to fail ('permerror'). "
                    "Consider SPF flattening.",
                "Flatten your SPF record or use a macro-based SPF service");
        // Tested apart from the number of includes, so one record can get both pieces of advice.
        if (contains(spf, "+all"))
            rec(1, "SPF record uses +all (dangerous)",
                "Your SPF record ends with +all, which allows any server to send as your domain. This completely "
                "undermines email authentication.",
                "Change +all to ~all or -all immediately");
    } else if (lookup_ran && real_domain && !dns_records.spf_failure) {
        rec(1, "No SPF record found",
            "No SPF record was found for " + dom_text +
                ". Without SPF, anyone can send email claiming to be from your domain.",
            "Add a TXT record: v=spf1 [your senders] -all");
    }

    const std::string dmarc = dns_records.dmarc.value_or("");
    if (!dmarc.empty()) {
        // A record that exists but asks for no aggregate reports leaves the policy working and the
        // owner blind, hence priority 2 and not the 1 of a missing record.
        if (!contains(dmarc, "rua="))
            rec(2, "DMARC record has no reporting address (rua)",
                "Without rua= you won't receive aggregate reports. This means no visibility into who is sending as "
                "your domain.",
                "Add rua=mailto:" + std::string(kSampleAddress) + " to your DMARC record");
    } else if (lookup_ran && real_domain && !dns_records.dmarc_failure) {
        rec(1, "No DMARC record found",
            "No DMARC record was found for " + dom_text +
                ". Without DMARC, your domain has no protection against spoofing.",
            "Add a TXT record at _dmarc." + dom_text + ": v=DMARC1; p=none; rua=mailto:dmarc@" + dom_text);
    }

    // Lower numbers come first. The sort must be stable so that equal priorities keep the order of
    // the sections above, for instance policy advice before failing senders.
    std::stable_sort(recs.begin(), recs.end(),
                     [](const Recommendation& a, const Recommendation& b) { return a.priority < b.priority; });
    return recs;
}

// Gives at most one piece of advice per key status, naming all keys in that state together, so ten
// weak keys make one entry and not ten.
std::vector<Recommendation> dkim_key_recommendations(const DnsRecords& dns_records) {
    struct Kind {
        std::string_view status;
        int priority;
        std::string_view title;
        std::string_view detail;
        std::string_view action;
    };
    // The result follows the order of this table and is not sorted afterwards, so rows should stay
    // in rising priority. A key whose status has no row here is left out.
    static constexpr Kind kinds[] = {
        {"missing", 1, "Publish the missing DKIM key(s)",
         "Senders sign with selectors that have no key in DNS, so receivers fail DKIM for their mail",
         "Publish the key each sender gives you at SELECTOR._domainkey, or stop it signing with that selector"},
        {"broken", 1, "Replace the broken DKIM key(s)",
         "RSA keys under 1,024 bits can be factored, and most receivers refuse them",
         "Generate a 2,048-bit RSA (or Ed25519) key, publish it under a new selector and switch the sender to it"},
        {"invalid", 1, "Fix the unreadable DKIM key record(s)",
         "Receivers cannot read these key records, so every signature made with them fails",
         "Republish the record as the sender documents it: v=DKIM1; k=rsa; p=BASE64KEY"},
        {"revoked", 2, "Stop signing with revoked DKIM key(s)",
         "These keys are revoked (empty p=), yet senders still sign with them: their mail fails DKIM",
         "Move the sender to a current selector, or publish its key again"},
        {"weak", 2, "Upgrade the weak DKIM key(s)",
         "RSA keys of 1,024 bits are weak by today's standards",
         "Generate a 2,048-bit RSA key, publish it under a new selector and switch the sender to it"},
    };
    std::vector<Recommendation> recs;
    for (const Kind& kind : kinds) {
        std::string names;
        std::size_t n = 0;
        for (const DkimKeyCheck& k : dns_records.dkim_keys) {
            if (k.status != kind.status) continue;
            // n++ counts the key and also tells whether a comma is due, as the first key sees 0.
            // The result reads like "s1._domainkey.example.com (Sender A, Sender B),
            // s2._domainkey.example.com".
            names += (n++ ? ", " : "") + k.selector + "._domainkey." + k.domain;
            if (!k.signers.empty()) {
                names += " (";
                for (std::size_t i = 0; i < k.signers.size(); ++i) names += (i ? ", " : "") + k.signers[i];
                names += ")";
            }
        }
        if (n == 0) continue;
        recs.push_back(Recommendation{kind.priority, std::string(kind.title),
                                      std::string(kind.detail) + ": " + names + ".", std::string(kind.action)});
    }
    return recs;
}

// Checks the DMARC record's validity, the authorisation of its report addresses and its outdated
// tags, independently of each other. The entries are added with priorities 1, 1 and 3, so the list
// needs no sort. Without a record check nothing is returned, not even for the addresses.
std::vector<Recommendation> dmarc_record_recommendations(const DnsRecords& dns_records) {
    std::vector<Recommendation> recs;
    if (!dns_records.dmarc_check) return recs;
    const DmarcRecordCheck& c = *dns_records.dmarc_check;
    // A problem counts here only when there is a record or some text to blame. A domain with no
    // record at all is the case of "No DMARC record found" in build_recommendations.
    if (!c.problem.empty() && (c.found || !c.record.empty()))
        recs.push_back(Recommendation{1, "Receivers ignore the DMARC record",
                                      "Receivers read no policy and send no reports: " + c.problem + ".",
                                      "Publish exactly one TXT record at _dmarc that starts with v=DMARC1, e.g. "
                                      "v=DMARC1; p=none; rua=mailto:dmarc@YOUR-DOMAIN"});
    std::string missing;
    // Each address is followed by its tag in parentheses, so the reader can find it in the record.
    // Addresses in any other state are passed over.
    for (const ReportAddress& a : dns_records.report_addresses)
        if (a.status == "missing") missing += (missing.empty() ? "" : ", ") + a.address + " (" + a.tag + ")";
    if (!missing.empty())
        recs.push_back(Recommendation{
            1, "Report addresses at other domains are not authorised",
            "Receivers send these addresses nothing until their domain publishes the authorisation record: " +
                missing + ".",
            "Ask each address's domain to publish a TXT record \"v=DMARC1\" at YOUR-DOMAIN._report._dmarc.THEIR-DOMAIN"});
    std::string historic;
    for (const DmarcTag& t : c.tags)
        if (t.historic) historic += (historic.empty() ? "" : ", ") + t.name + "=";
    // Tidying up old tags is worth advising only for a record that receivers use; for one they
    // ignore, the problem reported above comes first.
    if (c.usable && !historic.empty())
        recs.push_back(Recommendation{3, "Drop the historic DMARC tags",
                                      "The record still carries " + historic +
                                          ", no longer part of DMARC; receivers that follow today's rules ignore them.",
                                      "Remove them from the record at _dmarc"});
    return recs;
}

}  // namespace vk
