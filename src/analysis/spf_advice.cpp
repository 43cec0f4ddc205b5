/*
 * Turns the results of live SPF checks into reason lines and advice for the domain's owner. A
 * fixed table gives the include of a known service, and a recursive walk of the SPF tree tells
 * whether the record already names it. apply_live_spf writes results into the sender groups and
 * merges reason lines into both the aggregate and the groups. live_spf_recommendations reads the
 * same live results but changes nothing, so it does not need apply_live_spf to have run first.
 */
#include "analysis/spf_advice.h"

#include <algorithm>

#include "common/format.h"
#include "common/text.h"

namespace vk {

// Kept apart from the service table so that each service's row can take its include as one more column later.
const std::array<ServiceInclude, 17> SERVICE_SPF_INCLUDES{{
    {"Google Workspace", "_spf.google.com"},
    {"SendGrid", "sendgrid.net"},
    {"Mailchimp", "servers.mcsv.net"},
    {"Mailchimp / Mandrill", "spf.mandrillapp.com"},
    {"Mailgun", "mailgun.org"},
    {"Amazon SES", "amazonses.com"},
    {"Microsoft 365", "spf.protection.outlook.com"},
    {"Zoho Mail", "zoho.com"},
    {"Mailjet", "spf.mailjet.com"},
    {"SparkPost", "sparkpostmail.com"},
    {"Postmark", "spf.mtasv.net"},
    {"Constant Contact", "spf.constantcontact.com"},
    {"Campaign Monitor", "_spf.createsend.com"},
    {"Salesforce", "_spf.salesforce.com"},
    {"Brevo (Sendinblue)", "spf.sendinblue.com"},
    {"Fastmail", "spf.messagingengine.com"},
    {"Yahoo Mail", "_spf.mail.yahoo.com"},
}};

namespace {

// These are the results an added include can cure. None, temperror and permerror are left out,
// since there the record is absent, unchecked or broken.
bool not_authorised(SpfResult r) {
    return r == SpfResult::fail || r == SpfResult::softfail || r == SpfResult::neutral;
}

// The result points into `dns`, so it must not outlive it. Null means that no tree was walked for
// this domain, which callers treat as "not known to name the include" rather than as an error.
const SpfTreeNode* tree_for(const DnsRecords& dns, const std::string& domain) {
    if (!dns.spf_tree || lower_ascii(dns.spf_tree->domain) != lower_ascii(domain)) return nullptr;
    return &*dns.spf_tree;
}

// Into a list kept largest first: after the lines with as many messages or more, beside a line of the same text.
void add_reason(std::vector<std::pair<std::string, std::int64_t>>& reasons, const std::string& line, std::int64_t n) {
    // The old entry is taken out before the place is searched, because the summed count may belong
    // further up. With A 50, B 30 and C 30, adding 10 to C removes it and puts it back as 40,
    // between A and B.
    auto same = std::find_if(reasons.begin(), reasons.end(), [&](const auto& r) { return r.first == line; });
    if (same != reasons.end()) {
        n += same->second;
        reasons.erase(same);
    }
    // The strict comparison puts a new line behind those with an equal count, so ties keep their
    // order of arrival.
    auto at = std::find_if(reasons.begin(), reasons.end(), [n](const auto& r) { return r.second < n; });
    reasons.insert(at, {line, n});
}

}  // namespace

// The name must match exactly, case included: "Mailchimp" and "Mailchimp / Mandrill" are separate
// rows with different includes. Callers test the result with empty() before using it.
std::string_view spf_include_of(std::string_view service) {
    for (const ServiceInclude& s : SERVICE_SPF_INCLUDES)
        if (s.service == service) return s.include;
    return {};
}

// Compares whole names without regard to case and goes down through nested includes, so an include
// reached by way of another one counts too. A subdomain of `include` is not a match.
bool tree_names(const SpfTreeNode& tree, std::string_view include) {
    // The root is the domain itself; only what it names counts.
    for (const SpfTreeNode& c : tree.children)
        if (lower_ascii(c.domain) == lower_ascii(include) || tree_names(c, include)) return true;
    return false;
}

std::string live_spf_reason(const SpfLiveIp& live, std::string_view service, const SpfTreeNode* tree) {
    const std::string& d = live.domain;
    const SpfOutcome& o = live.outcome;
    switch (o.result) {
        case SpfResult::pass: return "passes " + d + "'s SPF now";
        case SpfResult::none: return "no SPF record at " + d;
        case SpfResult::temperror: return d + "'s SPF could not be checked: " + o.problem;
        case SpfResult::permerror: return d + "'s SPF is broken (permerror): " + o.problem;
        default: break;
    }
    // Fail, softfail and neutral arrive here. For SendGrid at domain D, a null tree or one without
    // sendgrid.net gives "not in D's SPF: add include:sendgrid.net". If the tree already names it,
    // adding it again would not help, so the general line below is used.
    const std::string_view include = spf_include_of(service);
    if (!include.empty() && !(tree && tree_names(*tree, include)))
        return "not in " + d + "'s SPF: add include:" + std::string(include);
    return "not authorised by " + d + "'s SPF";
}

// Run this once per aggregate and set of groups: add_reason sums the counts of equal lines, so a
// second run would double them.
void apply_live_spf(AggregateResult& agg, std::vector<SenderGroup>& groups, const SpfLiveMap& live,
                    const DnsRecords& dns_records) {
    if (live.empty()) return;
    for (SenderGroup& g : groups) {
        for (IpDetail& d : g.ip_details) {
            const auto hit = live.find(d.ip);
            if (hit == live.end()) continue;
            const SpfLiveIp& l = hit->second;
            d.spf_live = std::string(spf_result_word(l.outcome.result));
            d.spf_path = spf_path_text(l.outcome);
            // The live result is already stored by now, so an IP without aggregate statistics
            // still shows it but gets no reason line.
            if (agg.by_ip.find(d.ip) == agg.by_ip.end()) continue;
            IpStats& stats = agg.by_ip.at(d.ip);
            // Only failing mail needs a reason: SPF failures that DKIM carried through passed DMARC.
            const std::int64_t spf_failed = stats.fail_spf_not_pass;
            if (spf_failed <= 0) continue;
            // A live pass gets a line as well, explaining failures from the reports that the
            // present record would not cause. The text contains the domain, so equal lines in a
            // group merge per domain: two IPs with 30 and 20 such messages give the group one line
            // with 50.
            const std::string line = live_spf_reason(l, g.name, tree_for(dns_records, l.domain));
            add_reason(stats.fail_reasons, line, spf_failed);
            add_reason(g.fail_reasons, line, spf_failed);
        }
    }
}

// Advice about the record itself comes first, then that for services in the order of `groups`.
// Both limit warnings can appear together.
std::vector<Recommendation> live_spf_recommendations(std::span<const SenderGroup> groups, const SpfLiveMap& live,
                                                     const DnsRecords& dns_records) {
    std::vector<Recommendation> recs;
    if (dns_records.spf_tree) {
        const SpfTreeNode& t = *dns_records.spf_tree;
        // The limits themselves are allowed: 10 lookups or 2 void lookups give no advice, 11 or 3
        // do.
        if (t.cost > 10)
            recs.push_back({1, "SPF record needs " + std::to_string(t.cost) + " DNS lookups (limit 10)",
                            t.domain + "'s SPF record and its includes take " + std::to_string(t.cost) +
                                " DNS lookups. Receivers stop at 10 and treat every message as permerror, so SPF "
                                "fails for all of the domain's mail.",
                            "Remove includes you no longer use, or replace some with their ip4:/ip6: ranges, until "
                            "the record takes 10 lookups or fewer"});
        if (t.void_lookups > 2)
            recs.push_back({1, "SPF record names " + std::to_string(t.void_lookups) + " names without records",
                            t.domain + "'s SPF record looks up " + std::to_string(t.void_lookups) +
                                " names that do not exist or have no records (void lookups). Receivers allow 2 and "
                                "treat every message as permerror beyond that.",
                            "Remove the terms that name missing hosts or domains"});
    }
    for (const SenderGroup& g : groups) {
        const std::string_view include = spf_include_of(g.name);
        // Without a known include there is no concrete term to recommend, so the group is passed
        // over.
        if (include.empty()) continue;
        std::int64_t messages = 0;
        std::size_t ips = 0;
        std::string domain;
        for (const IpDetail& d : g.ip_details) {
            const auto hit = live.find(d.ip);
            if (hit == live.end() || !not_authorised(hit->second.outcome.result)) continue;
            const SpfTreeNode* tree = tree_for(dns_records, hit->second.domain);
            if (tree && tree_names(*tree, include)) continue;
            // The first IP that qualifies sets the domain for the whole group. IPs checked against
            // another domain are left out of the totals, because the advice names a single record.
            if (domain.empty()) domain = hit->second.domain;
            if (hit->second.domain != domain) continue;
            messages += d.count;
            ++ips;
        }
        // No IP qualified, so `domain` is still empty and there is nothing to advise.
        if (ips == 0) continue;
        recs.push_back({1, "Add " + g.name + " to " + domain + "'s SPF record",
                        group_thousands(messages) + " messages from " + g.name + " (" + std::to_string(ips) +
                            (ips == 1 ? " IP" : " IPs") + ") fail SPF: the live SPF record of " + domain +
                            " does not authorise them.",
                        "Add include:" + std::string(include) + " to the SPF record of " + domain +
                            ", before its all term"});
    }
    return recs;
}

}  // namespace vk
