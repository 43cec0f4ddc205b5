/*
 * Checks the advice of build_recommendations and the fix texts of service_fix against input made
 * by hand. The advice draws on reported policies and totals, sender groups, live DNS records and,
 * where given, the impact per domain. Most tests fill the source they are about and leave the
 * others empty, so that other rules stay silent and the result can be compared whole. The helpers
 * at the top build these inputs, and titles() reduces a result to its titles in order.
 */
#include "analysis/recommendations.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vk {
namespace {

using Strings = std::vector<std::string>;

// Leaves the totals untouched, so there are no messages and the alignment rules add nothing. A
// domain given twice would keep its last policy.
AggregateResult agg_with_policies(const std::vector<std::pair<std::string, std::string>>& domains) {
    AggregateResult agg;
    for (const auto& [dom, policy] : domains) agg.by_domain[dom].policy = policy;
    return agg;
}

// The leading true marks a lookup that ran, so nullopt here means that no record was found. With
// DnsRecords{} the lookup did not run, and a missing record then leads to no advice.
DnsRecords looked_up(std::optional<std::string> spf, std::optional<std::string> dmarc) {
    return DnsRecords{true, std::move(spf), std::move(dmarc)};
}

// A lookup whose queries failed where a reason is given.
DnsRecords failed(std::optional<std::string> spf_failure, std::optional<std::string> dmarc_failure,
                  std::optional<std::string> spf = {}, std::optional<std::string> dmarc = {}) {
    // Starts from a lookup that ran. A reason set below turns a missing record from "not found"
    // into "not known", which silences the advice to add one.
    DnsRecords r = looked_up(std::move(spf), std::move(dmarc));
    r.spf_failure = std::move(spf_failure);
    r.dmarc_failure = std::move(dmarc_failure);
    return r;
}

IpDetail detail(std::string ip) {
    IpDetail d;
    d.ip = std::move(ip);
    return d;
}

// Derives fail and ip_count so that the numbers of a group agree; pass must not exceed count, or
// fail goes negative. The default IP shows up in the title for unidentified senders.
SenderGroup group(std::string name, std::string category, std::int64_t count, std::int64_t pass,
                  Strings ips = {"1.2.3.4"}) {
    SenderGroup g;
    g.name = std::move(name);
    g.category = std::move(category);
    g.count = count;
    g.pass = pass;
    g.fail = count - pass;
    g.ips = std::move(ips);
    g.ip_count = g.ips.size();
    // The details take the order of ips here; a test that needs another order replaces them.
    for (const std::string& ip : g.ips) g.ip_details.push_back(detail(ip));
    return g;
}

// Keeps order and duplicates, so a comparison also checks how many recommendations came and in
// which order.
Strings titles(const std::vector<Recommendation>& recs) {
    Strings out;
    for (const Recommendation& r : recs) out.push_back(r.title);
    return out;
}

TEST(Recommendations, ReportedPolicyPerDomain) {
    // Two of the four domains get advice. c.example is already at reject, and d.example's "None"
    // is not matched, because the case of a reported policy counts, unlike that of the live one in
    // the next test.
    const auto recs = build_recommendations(
        agg_with_policies(
            {{"a.example", "none"}, {"b.example", "quarantine"}, {"c.example", "reject"}, {"d.example", "None"}}),
        {}, DnsRecords{}, "all domains");
    ASSERT_EQ(2u, recs.size());
    EXPECT_EQ(1, recs[0].priority);
    EXPECT_EQ("Upgrade DMARC policy from p=none", recs[0].title);
    EXPECT_EQ(
        "Your domain 'a.example' is set to p=none \u2014 DMARC is monitoring only. Spoofed emails are not being "
        "blocked. Once you have confirmed all legitimate senders are passing, move to p=quarantine.",
        recs[0].detail);
    EXPECT_EQ("Update your DMARC record: change p=none to p=quarantine", recs[0].action);
    EXPECT_EQ(3, recs[1].priority);
    EXPECT_EQ("Consider moving to p=reject", recs[1].title);
    EXPECT_EQ(
        "Domain 'b.example' is at p=quarantine. Spoofed emails go to spam but are not fully blocked. If pass "
        "rates are consistently high, move to p=reject.",
        recs[1].detail);
    EXPECT_EQ("Update DMARC record: change p=quarantine to p=reject", recs[1].action);
}

TEST(Recommendations, LivePolicyParsing) {
    // Both domains report p=none; a live policy, when found, replaces that for both.
    struct Case {
        std::string dmarc;
        Strings want;
    };
    const std::string none = "Upgrade DMARC policy from p=none";
    const std::string quarantine = "Consider moving to p=reject";
    // The value of p is trimmed and read in either case, but the tag name has to be exact: "P=",
    // "p =" and "sp=" are not taken as the policy. Without a usable value the reported p=none
    // stands. Of two p tags the first counts, so reject followed by quarantine gives no advice.
    // The last row ends in a no-break space, more than one byte in UTF-8, which is trimmed as
    // well.
    const std::vector<Case> cases = {
        {"v=DMARC1; p=Quarantine; rua=mailto:x@example.com", {quarantine, quarantine}},
        {"v=DMARC1; p= QUARANTINE ;rua=mailto:x@example.com", {quarantine, quarantine}},
        {"v=DMARC1;p=reject;rua=mailto:x@example.com", {}},
        {"v=DMARC1; P=reject; rua=mailto:x@example.com", {none, none}},
        {"v=DMARC1; p=; rua=mailto:x@example.com", {none, none}},
        {"v=DMARC1; p=   ; rua=mailto:x@example.com", {none, none}},
        {"v=DMARC1; p = reject; rua=mailto:x@example.com", {none, none}},
        {"v=DMARC1; sp=reject; pct=50; rua=mailto:x@example.com", {none, none}},
        {"v=DMARC1; p=reject; p=quarantine; rua=mailto:x@example.com", {}},
        {"v=DMARC1; rua=mailto:x@example.com;\tp=quarantine\u00a0", {quarantine, quarantine}},
    };
    const AggregateResult agg = agg_with_policies({{"a.example", "none"}, {"b.example", "none"}});
    // The SPF record ends in -all and each DMARC row has a rua, so the rules for live records add
    // no titles of their own.
    for (const Case& c : cases)
        EXPECT_EQ(c.want, titles(build_recommendations(agg, {}, looked_up("v=spf1 -all", c.dmarc), "a.example")))
            << c.dmarc;
}

TEST(Recommendations, FailingSenders) {
    struct Case {
        const char* what;
        SenderGroup g;
        std::optional<std::string> detail;  // nothing: no recommendation
    };
    // 9 failures are too few even at 100 %. 99 of 200 is 49.5 %, enough for an esp but not for the
    // cloud category, and the text rounds it to 50 %. 19 of 40 is 47.5 % and gets nothing even for
    // an esp.
    const std::vector<Case> cases = {
        {"9 failing", group("SendGrid", "esp", 9, 0), std::nullopt},
        {"cloud, 99 of 200 failing, mostly passing", group("Google Workspace", "cloud", 200, 101), std::nullopt},
        {"esp, 99 of 200 failing", group("SendGrid", "esp", 200, 101),
         "SendGrid is sending 200 messages from 1 IP(s) but 50% are failing DMARC. Check their DKIM signing setup and "
         "that their sending domain is included in your SPF record."},
        {"19 of 40 failing", group("SendGrid", "esp", 40, 21), std::nullopt},
        {"security, most failing", group("Mimecast", "security", 1234567, 0, {"a", "b"}),
         "Mimecast is sending 1,234,567 messages from 2 IP(s) but 100% are failing DMARC. Check their DKIM signing "
         "setup and that their sending domain is included in your SPF record."},
    };
    for (const Case& c : cases) {
        const auto recs =
            build_recommendations(AggregateResult{}, std::vector<SenderGroup>{c.g}, DnsRecords{}, "all domains");
        if (!c.detail) {
            EXPECT_TRUE(recs.empty()) << c.what;
            continue;
        }
        // EXPECT would go on to read recs[0] of an empty list. ASSERT leaves the test instead, so
        // the rows after a failing one are not run.
        ASSERT_EQ(1u, recs.size()) << c.what;
        EXPECT_EQ(1, recs[0].priority);
        EXPECT_EQ("Fix authentication for " + c.g.name, recs[0].title);
        EXPECT_EQ(*c.detail, recs[0].detail) << c.what;
        EXPECT_EQ("Check " + c.g.name + "'s documentation for SPF/DKIM configuration", recs[0].action);
    }
}

TEST(Recommendations, UnidentifiedSenderNamesBusiestIpAndFirstThreeInMapOrder) {
    // The category picks the rule, not the name: the group is called Acme Hosting, yet it is
    // treated as unidentified and the title gives an IP.
    SenderGroup g = group("Acme Hosting", "unknown", 1500, 0, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"});
    g.ip_details = {detail("10.0.0.4"), detail("10.0.0.1")};  // busiest first
    const auto recs =
        build_recommendations(AggregateResult{}, std::vector<SenderGroup>{g}, DnsRecords{}, "all domains");
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ(2, recs[0].priority);
    EXPECT_EQ("Investigate unknown sender (10.0.0.4)", recs[0].title);
    EXPECT_EQ(
        "An unidentified sender sent 1,500 messages with 100% failing DMARC. This may be spoofing or an "
        "unrecognised legitimate service.",
        recs[0].detail);
    EXPECT_EQ("Investigate IP(s): 10.0.0.1, 10.0.0.2, 10.0.0.3", recs[0].action);

    // Without details there is no busiest IP. The title then shows "?" and does not fall back to
    // ips, which still holds four.
    g.ip_details.clear();
    EXPECT_EQ(
        "Investigate unknown sender (?)",
        build_recommendations(AggregateResult{}, std::vector<SenderGroup>{g}, DnsRecords{}, "all domains")[0].title);
}

TEST(Recommendations, AlignmentRates) {
    struct Case {
        std::int64_t messages, dkim, spf;
        Strings want;
    };
    const std::string dkim = "Low DKIM alignment rate";
    const std::string spf = "Low SPF alignment rate";
    // Of 200 messages, 159 is 79.5 % and gets no advice, 157 is 78.5 % and does. When both rates
    // are low, DKIM comes first. With 0 messages there is no rate to judge, so nothing is said.
    for (const Case& c : {Case{200, 159, 200, {}}, Case{200, 157, 200, {dkim}}, Case{200, 200, 157, {spf}},
                          Case{200, 0, 0, {dkim, spf}}, Case{0, 0, 0, {}}}) {
        AggregateResult agg;
        agg.totals.messages = c.messages;
        agg.totals.dkim_aligned = c.dkim;
        agg.totals.spf_aligned = c.spf;
        EXPECT_EQ(c.want, titles(build_recommendations(agg, {}, DnsRecords{}, "all domains")))
            << c.dkim << "/" << c.spf << " of " << c.messages;
    }
    AggregateResult agg;
    // Both rates below fall on a half, 78.5 % and 1.5 %, and the texts give 78 and 2: halves go to
    // the even number. Rounding halves up would give 79, and cutting off the decimals would give
    // 1.
    agg.totals.messages = 200;
    agg.totals.dkim_aligned = 157;
    agg.totals.spf_aligned = 3;
    const auto recs = build_recommendations(agg, {}, DnsRecords{}, "all domains");
    ASSERT_EQ(2u, recs.size());
    EXPECT_EQ(
        "Only 78% of messages have DKIM alignment. DKIM is the more reliable of the two mechanisms (SPF breaks "
        "through forwarding). Enable DKIM signing on all your sending platforms.",
        recs[0].detail);
    EXPECT_EQ("Enable DKIM signing on all sending services", recs[0].action);
    EXPECT_EQ(
        "Only 2% of messages have SPF alignment. Check that your SPF record includes all authorised sending IPs "
        "and services.",
        recs[1].detail);
    EXPECT_EQ("Audit and update your SPF record", recs[1].action);
}

// For n = 2 this gives "v=spf1 include:s0.example include:s1.example -all". The closing -all keeps
// the +all rule out of the way.
std::string includes(int n) {
    std::string spf = "v=spf1";
    for (int i = 0; i < n; ++i) spf += " include:s" + std::to_string(i) + ".example";
    return spf + " -all";
}

TEST(Recommendations, LiveRecords) {
    struct Case {
        const char* what;
        DnsRecords dns;
        std::string domain;
        Strings want;
    };
    const std::string limit = "SPF record approaching DNS lookup limit";
    const std::string plus_all = "SPF record uses +all (dangerous)";
    const std::string no_spf = "No SPF record found";
    const std::string no_rua = "DMARC record has no reporting address (rua)";
    const std::string no_dmarc = "No DMARC record found";
    const std::string good_dmarc = "v=DMARC1; p=reject; rua=mailto:d@example.com";
    // Nine includes are reported, eight are not, and +all counts in the middle of the record too.
    // Neither "ruf=" nor "RUA=" passes for "rua=". Missing records lead to advice for a named
    // domain, but not for "all domains" or an empty name, where the advice would have no domain to
    // speak of.
    const std::vector<Case> cases = {
        {"9 includes", looked_up(includes(9), good_dmarc), "example.com", {limit}},
        {"8 includes", looked_up(includes(8), good_dmarc), "example.com", {}},
        {"+all in the middle", looked_up("v=spf1 +all include:x.example", good_dmarc), "example.com", {plus_all}},
        {"ruf but no rua",
         looked_up("v=spf1 -all", "v=DMARC1; p=reject; ruf=mailto:d@example.com"),
         "example.com",
         {no_rua}},
        {"RUA= in capitals",
         looked_up("v=spf1 -all", "v=DMARC1; p=reject; RUA=mailto:d@example.com"),
         "example.com",
         {no_rua}},
        {"lookup found nothing", looked_up(std::nullopt, std::nullopt), "example.com", {no_spf, no_dmarc}},
        {"lookup did not run", DnsRecords{}, "example.com", {}},
        {"no filter domain", looked_up(std::nullopt, std::nullopt), "all domains", {}},
        {"empty domain", looked_up(std::nullopt, std::nullopt), "", {}},
        // A failed query says nothing about its record: no "not found" advice for it, the other still judged.
        {"both queries failed", failed("timed out", "HTTP status 500"), "example.com", {}},
        {"SPF query failed", failed("timed out", std::nullopt), "example.com", {no_dmarc}},
        {"DMARC query failed", failed(std::nullopt, "timed out", "v=spf1 +all"), "example.com", {plus_all}},
    };
    // The empty AggregateResult has no domains and no messages, so the titles come from the DNS
    // records alone.
    for (const Case& c : cases)
        EXPECT_EQ(c.want, titles(build_recommendations(AggregateResult{}, {}, c.dns, c.domain))) << c.what;
}

TEST(Recommendations, LiveRecordTexts) {
    // The SPF record has nine includes and ends in "-all +all", which sets off both SPF rules at
    // once, and the DMARC record lacks a rua. The three entries come in the order +all, limit,
    // rua.
    auto recs = build_recommendations(AggregateResult{}, {}, looked_up(includes(9) + " +all", "v=DMARC1; p=reject"),
                                      "example.com");
    ASSERT_EQ(3u, recs.size());
    EXPECT_EQ(
        "Your SPF record ends with +all, which allows any server to send as your domain. This completely "
        "undermines email authentication.",
        recs[0].detail);
    EXPECT_EQ("Change +all to ~all or -all immediately", recs[0].action);
    EXPECT_EQ(
        "Your SPF record has 9 includes. The RFC limit is 10 DNS lookups \u2014 exceeding it causes SPF to fail "
        "('permerror'). Consider SPF flattening.",
        recs[1].detail);
    EXPECT_EQ("Flatten your SPF record or use a macro-based SPF service", recs[1].action);
    EXPECT_EQ(
        "Without rua= you won't receive aggregate reports. This means no visibility into who is sending as your "
        "domain.",
        recs[2].detail);
    // This address is on a placeholder domain, not on the domain passed in. The advice for a
    // missing DMARC record below does use the given one.
    EXPECT_EQ("Add rua=mailto:dmarc@your-domain.example to your DMARC record", recs[2].action);

    // The ampersand shows that the domain goes into the texts as it stands, without HTML escaping:
    // in the details, the _dmarc name and the rua address.
    recs = build_recommendations(AggregateResult{}, {}, looked_up(std::nullopt, std::nullopt), "ex&ample.com");
    ASSERT_EQ(2u, recs.size());
    EXPECT_EQ(
        "No SPF record was found for ex&ample.com. Without SPF, anyone can send email claiming to be from your "
        "domain.",
        recs[0].detail);
    EXPECT_EQ("Add a TXT record: v=spf1 [your senders] -all", recs[0].action);
    EXPECT_EQ(
        "No DMARC record was found for ex&ample.com. Without DMARC, your domain has no protection against "
        "spoofing.",
        recs[1].detail);
    EXPECT_EQ("Add a TXT record at _dmarc.ex&ample.com: v=DMARC1; p=none; rua=mailto:dmarc@ex&ample.com",
              recs[1].action);
}

TEST(Recommendations, StableSortByPriority) {
    // Created as: policy none (1), unidentified (2), named (1), low DKIM (2), +all (1).
    AggregateResult agg = agg_with_policies({{"example.com", "none"}});
    agg.totals.messages = 100;
    agg.totals.dkim_aligned = 10;
    agg.totals.spf_aligned = 100;
    // The unidentified group comes first, so its priority 2 entry is created before SendGrid's
    // priority 1 entry and the sort has to swap them.
    const std::vector<SenderGroup> groups = {group("Unknown", "unknown", 500, 0), group("SendGrid", "esp", 100, 0)};
    const auto recs = build_recommendations(
        agg, groups, looked_up("v=spf1 +all", "v=DMARC1; p=none; rua=mailto:d@example.com"), "example.com");
    EXPECT_EQ((Strings{"Upgrade DMARC policy from p=none", "Fix authentication for SendGrid",
                       "SPF record uses +all (dangerous)", "Investigate unknown sender (1.2.3.4)",
                       "Low DKIM alignment rate"}),
              titles(recs));
    // The titles alone would not show a wrong priority that happens to leave the order intact.
    EXPECT_EQ((std::vector<int>{1, 1, 1, 2, 2}), (std::vector<int>{recs[0].priority, recs[1].priority, recs[2].priority,
                                                                   recs[3].priority, recs[4].priority}));
}

TEST(Recommendations, LongTiesKeepRuleOrder) {
    // Enough entries that an unstable sort would reorder ties.
    std::vector<std::pair<std::string, std::string>> domains;
    // Even numbers are at none, which has priority 1, and odd ones at quarantine, priority 3, so
    // the two kinds alternate before the sort.
    for (int i = 0; i < 40; ++i)
        domains.emplace_back(std::string("d").append(std::to_string(i)).append(".example"), i % 2 ? "quarantine" : "none");
    const auto recs = build_recommendations(agg_with_policies(domains), {}, DnsRecords{}, "all domains");
    ASSERT_EQ(40u, recs.size());
    for (int i = 0; i < 40; ++i) {
        // The 20 even domains come first, then the odd ones: i = 5 gives d10, i = 20 gives d1 and
        // i = 39 gives d39. Within each half the order is that of insertion; sorted by name, d10
        // would come before d2.
        const int domain = i < 20 ? 2 * i : 2 * (i - 20) + 1;
        EXPECT_NE(std::string::npos, recs[i].detail.find("'d" + std::to_string(domain) + ".example'")) << i;
    }
}

TEST(Recommendations, ServiceFixFollowsTheMostCommonFailure) {
    // The wording of the reason decides the fix. A pass for another domain puts that domain into
    // the text, an SPF softfail asks for the service's servers in the SPF record, and a missing or
    // failing signature asks for DKIM signing.
    const std::pair<std::string, std::string> cases[] = {
        {"DKIM passed for d=mailer.example (selector s1), which does not align with a.example (relaxed)",
         "In Mailer, set up DKIM signing with d=a.example and publish the public key it gives you in a.example's DNS "
         "(it signs with d=mailer.example today, which does not align)"},
        {"SPF passed for bounce.mailer.example, which does not align with a.example (relaxed)",
         "In Mailer, set a custom Return-Path (bounce) domain under a.example instead of bounce.mailer.example, and "
         "set up DKIM signing with d=a.example"},
        {"SPF softfail for a.example",
         "Add Mailer's sending servers (its include: mechanism or IP ranges) to the SPF record of a.example, and set "
         "up DKIM signing with d=a.example in Mailer"},
        {"No DKIM signature",
         "In Mailer, set up DKIM signing with d=a.example and publish the public key it gives you in a.example's DNS"},
        {"DKIM fail for d=a.example (selector s2)",
         "In Mailer, set up DKIM signing with d=a.example and publish the public key it gives you in a.example's DNS"},
        {"Receiver applied none: forwarded",
         "In Mailer, set up DKIM signing with d=a.example and publish the public key it gives you in a.example's DNS, "
         "or add its sending servers to a.example's SPF record"},
    };
    for (const auto& [reason, fix] : cases) {
        SenderGroup g = group("Mailer", "esp", 100, 90);
        // The override counts 50 messages against 10, yet the fix follows the second reason:
        // overrides are passed over for a reason that names DKIM or SPF. In the last row both are
        // overrides, and the fix is the general one that offers either way.
        g.fail_reasons = {{"Receiver applied none: local_policy", 50}, {reason, 10}};
        EXPECT_EQ(fix, service_fix(g, "a.example")) << reason;
    }
}

// A verdict that says "fix N services first" and the advice agree: each of those services gets a recommendation
// naming it with its fix, including services whose share of failures is too small for the failing-sender rule.
TEST(Recommendations, NotReadyVerdictNamesEachServiceWithItsFix) {
    // BigMailer fails 900 of 1,000 messages, Newsletter 100 of 10,000 and Quiet none, so the
    // failing-sender rule alone reaches just BigMailer.
    std::vector<SenderGroup> groups = {group("BigMailer", "esp", 1000, 100), group("Newsletter", "esp", 10000, 9900),
                                       group("Quiet", "esp", 100, 100)};
    groups[0].fail_reasons = {{"DKIM passed for d=bigmailer.example, which does not align with a.example (relaxed)", 900}};
    // Forwarded is the larger number, but the text below names the SPF failure as the most
    // frequent, since overrides are passed over there too.
    groups[1].fail_reasons = {{"Receiver applied none: forwarded", 60}, {"SPF fail for a.example", 40}};
    DomainImpact a;
    a.domain = "a.example";
    a.messages = 11100;
    // The second number is the part that receivers already let through. Newsletter counts 100 - 60
    // = 40 here and 5 for b.example, which makes the 45 in the text below.
    a.services = {{"BigMailer", 900, 0}, {"Newsletter", 100, 60}};
    a.fix_first = {"BigMailer", "Newsletter"};
    DomainImpact b = a;
    b.domain = "b.example";
    b.services = {{"Newsletter", 5, 0}};
    b.fix_first = {"Newsletter"};
    DomainImpact ready;
    ready.domain = "c.example";
    ready.verdict = Verdict::ready;
    const std::vector<DomainImpact> impact = {a, b, ready};

    // Newsletter is listed by two domains, and BigMailer is found by both the failing-sender rule
    // and the verdict, yet each service gets a single entry.
    const auto recs = build_recommendations(AggregateResult{}, groups, DnsRecords{}, "all domains", impact);
    EXPECT_EQ((Strings{"Fix authentication for BigMailer", "Fix authentication for Newsletter"}), titles(recs));
    // The failing-sender rule made BigMailer's; it keeps its detail and gets the concrete fix.
    EXPECT_NE(std::string::npos, recs[0].detail.find("90% are failing DMARC"));
    EXPECT_EQ(service_fix(groups[0], "a.example"), recs[0].action);
    // Newsletter fails 1 %: named here only because the verdict names it, with its domains and its fix.
    EXPECT_EQ(1, recs[1].priority);
    EXPECT_EQ("Newsletter sent 45 failing message(s) for a.example and b.example that p=reject would stop; most "
              "often: SPF fail for a.example. Fix it before moving to p=reject, or its legitimate mail will be "
              "rejected.",
              recs[1].detail);
    // The failures are summed over two domains, but the fix is written for a.example, the first
    // that lists the service.
    EXPECT_EQ(service_fix(groups[1], "a.example"), recs[1].action);
    // A ready verdict adds nothing and changes nothing.
    const auto calm = build_recommendations(AggregateResult{}, groups, DnsRecords{}, "all domains", {&ready, 1});
    EXPECT_EQ(Strings{"Fix authentication for BigMailer"}, titles(calm));
    EXPECT_EQ("Check BigMailer's documentation for SPF/DKIM configuration", calm[0].action);
}

}  // namespace
}  // namespace vk
