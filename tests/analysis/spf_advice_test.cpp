/*
 * Checks how live SPF results become sentences, entries in the failure lists of IPs and sender
 * groups, and recommendations. The helpers build live results and SPF trees by hand, and the tests
 * pass them to live_spf_reason for the wording, to apply_live_spf, which changes the aggregate and
 * the groups in place, and to live_spf_recommendations, which takes the groups, the map and the
 * DNS records. One test builds its numbers from raw records through aggregate(), so that the
 * counts behind a live reason come from the real code and not from the test.
 */
#include "analysis/spf_advice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "analysis/aggregate.h"

namespace vk {
namespace {

SpfLiveIp live(const char* domain, SpfResult result, const char* problem = "") {
    SpfLiveIp l;
    l.domain = domain;
    l.outcome.result = result;
    l.outcome.problem = problem;
    // Two steps, so a test can see how they are joined; they stay the same for every result, even
    // a pass.
    l.outcome.path = {domain, "-all matched"};
    return l;
}

// The root's cost is what the caller says, not a sum over the includes: two includes still give 1
// by default. That lets a test ask for a cost of 11 without building eleven lookups.
SpfTreeNode tree_with(std::vector<std::string> includes, int cost = 1, int voids = 0) {
    SpfTreeNode t;
    t.domain = t.term = "example.com";
    t.cost = cost;
    t.void_lookups = voids;
    for (auto& i : includes) {
        SpfTreeNode c;
        c.domain = i;
        c.term = "include:" + i;
        c.cost = 1;
        t.children.push_back(c);
    }
    return t;
}

TEST(LiveSpfReason, WordsForEachResult) {
    const SpfTreeNode google_only = tree_with({"_spf.google.com"});
    const SpfTreeNode with_sendgrid = tree_with({"_spf.google.com", "sendgrid.net"});
    struct Case {
        SpfLiveIp live;
        const char* service;
        const SpfTreeNode* tree;
        const char* want;
    };
    // The advice to add an include is given for a fail or softfail of a service with a known
    // include that the tree does not hold yet; a null tree counts as not holding it. A sender
    // without a known include gets the plain sentence. For none the problem text stands alone,
    // while temperror and permerror put their own words before it.
    const Case cases[] = {
        {live("example.com", SpfResult::fail), "SendGrid", &google_only,
         "not in example.com's SPF: add include:sendgrid.net"},
        {live("example.com", SpfResult::softfail), "SendGrid", nullptr,
         "not in example.com's SPF: add include:sendgrid.net"},
        // Already included, yet not covered: the IP is outside what the service publishes.
        {live("example.com", SpfResult::fail), "SendGrid", &with_sendgrid, "not authorised by example.com's SPF"},
        {live("example.com", SpfResult::neutral), "Unknown", &google_only, "not authorised by example.com's SPF"},
        {live("example.com", SpfResult::fail), "Evil Hosting Ltd", nullptr, "not authorised by example.com's SPF"},
        {live("example.com", SpfResult::pass), "SendGrid", nullptr, "passes example.com's SPF now"},
        {live("em.example.com", SpfResult::none, "no SPF record at em.example.com"), "SendGrid", nullptr,
         "no SPF record at em.example.com"},
        {live("example.com", SpfResult::temperror, "DNS lookup failed for TXT example.com: Timeout"), "SendGrid",
         nullptr, "example.com's SPF could not be checked: DNS lookup failed for TXT example.com: Timeout"},
        {live("example.com", SpfResult::permerror, "more than 10 DNS lookups"), "SendGrid", nullptr,
         "example.com's SPF is broken (permerror): more than 10 DNS lookups"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(live_spf_reason(c.live, c.service, c.tree), c.want);
    }
}

// The reason joins the IP's and its group's lists, ranked by the failing messages that did not pass SPF.
TEST(ApplyLiveSpf, ResultsOnIpsAndReasonsInTheirLists) {
    AggregateResult agg;
    IpStats a;
    a.count = 50;
    a.spf_pass = 10;
    // The aggregate is filled by hand, so both counts must be set here: 50 messages less the 10
    // that passed SPF leave 40.
    a.fail = a.fail_spf_not_pass = 40;
    a.fail_reasons = {{"SPF fail for example.com", 60}, {"DKIM none", 5}};
    agg.by_ip.insert_or_assign("198.51.100.5", a);
    IpStats b;
    b.count = 3;
    b.spf_pass = 3;  // SPF passed: a live result adds no reason
    agg.by_ip.insert_or_assign("198.51.100.6", b);
    SenderGroup g;
    g.name = "SendGrid";
    // The third address is in neither by_ip nor the live map, so it shows what happens to an IP
    // that was not checked.
    for (const char* ip : {"198.51.100.5", "198.51.100.6", "198.51.100.7"}) {
        IpDetail d;
        d.ip = ip;
        g.ip_details.push_back(d);
    }
    g.fail_reasons = {{"SPF fail for example.com", 60}};
    // The group is copied into the vector, so the results are read from groups[0]; g itself stays
    // as it was.
    std::vector<SenderGroup> groups{g};
    SpfLiveMap map;
    map.insert_or_assign("198.51.100.5", live("example.com", SpfResult::fail));
    map.insert_or_assign("198.51.100.6", live("example.com", SpfResult::fail));
    DnsRecords dns;
    dns.looked_up = true;
    dns.spf_tree = tree_with({"_spf.google.com"});

    apply_live_spf(agg, groups, map, dns);
    const auto& d = groups[0].ip_details;
    EXPECT_EQ(d[0].spf_live, "fail");
    EXPECT_EQ(d[0].spf_path, "example.com \u2192 -all matched");
    EXPECT_EQ(d[2].spf_live, "") << "not checked";
    using Reasons = std::vector<std::pair<std::string, std::int64_t>>;
    // The lists run from the highest count down, so the new line with 40 lands between 60 and 5.
    EXPECT_EQ(agg.by_ip.at("198.51.100.5").fail_reasons,
              (Reasons{{"SPF fail for example.com", 60}, {"not in example.com's SPF: add include:sendgrid.net", 40},
                       {"DKIM none", 5}}));
    EXPECT_TRUE(agg.by_ip.at("198.51.100.6").fail_reasons.empty());
    // The group's new line counts 40 from the first IP and nothing from the second, whose SPF
    // passed in the reports.
    EXPECT_EQ(groups[0].fail_reasons,
              (Reasons{{"SPF fail for example.com", 60}, {"not in example.com's SPF: add include:sendgrid.net", 40}}));

    const auto recs = live_spf_recommendations(groups, map, dns);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].priority, 1);
    EXPECT_EQ(recs[0].title, "Add SendGrid to example.com's SPF record");
    EXPECT_EQ(recs[0].action, "Add include:sendgrid.net to the SPF record of example.com, before its all term");
}

// The shape that made "Why it failed" count more messages than failed: an IP whose mail mostly passes DMARC by
// DKIM while SPF fails, beside a few messages that fail both. Only the failing ones get the live reason.
TEST(ApplyLiveSpf, CountsOnlyTheMessagesThatFailedDmarc) {
    auto meta = std::make_shared<ReportMeta>();
    meta->published_domain = "example.com";
    std::vector<ReportRecord> records;
    // Every record has the same source IP, so all three fold into one IpStats. The views point at
    // string literals and so outlive the records.
    auto rec = [&](std::int64_t n, bool dkim_aligned, std::string_view spf, std::string_view dkim) {
        ReportRecord r;
        r.report = meta;
        r.source_ip = "198.51.100.5";
        r.header_from = "example.com";
        r.count = n;
        r.dkim_aligned = dkim_aligned;
        r.spf_policy = spf;
        r.dkim_policy = dkim;
        records.push_back(r);
    };
    rec(96, true, "fail", "pass");   // forwarded with its signature intact: passes DMARC
    rec(40, false, "fail", "fail");  // fails both
    rec(2, false, "pass", "fail");   // SPF passed for another domain: the live SPF line is not its reason
    AggregateResult agg = aggregate(records);
    const IpStats& stats = agg.by_ip.at("198.51.100.5");
    // 40 + 2 messages failed; the 96 with an aligned DKIM signature passed DMARC and are left out.
    ASSERT_EQ(42, stats.fail);
    EXPECT_EQ(40, stats.fail_spf_not_pass);

    // No include is known for this name, so the expected reason is the plain sentence without
    // advice.
    SenderGroup g;
    g.name = "Unknown";
    g.ips = {"198.51.100.5"};
    g.ip_details.push_back(IpDetail{});
    g.ip_details[0].ip = "198.51.100.5";
    g.fail_reasons = stats.fail_reasons;
    std::vector<SenderGroup> groups{g};
    SpfLiveMap map;
    map.insert_or_assign("198.51.100.5", live("example.com", SpfResult::fail));
    apply_live_spf(agg, groups, map, DnsRecords{});
    for (const auto& list : {agg.by_ip.at("198.51.100.5").fail_reasons, groups[0].fail_reasons}) {
        const auto line = std::find_if(list.begin(), list.end(), [](const auto& r) {
            return r.first == "not authorised by example.com's SPF";
        });
        ASSERT_NE(line, list.end());
        EXPECT_EQ(40, line->second);  // not the 136 messages whose SPF failed
        // No reason may count more messages than failed at all, whichever code added it.
        for (const auto& [text, n] : list) EXPECT_LE(n, 42) << text;
    }
}

TEST(LiveSpfRecommendations, RecordPastTheLimits) {
    struct Case {
        int cost, voids;
        std::vector<std::string> titles;
    };
    // The first case sits exactly on both limits, 10 lookups and 2 void ones, and gives no advice;
    // the other two each go past one limit alone.
    const Case cases[] = {
        {10, 2, {}},
        {11, 0, {"SPF record needs 11 DNS lookups (limit 10)"}},
        {3, 3, {"SPF record names 3 names without records"}},
    };
    for (const Case& c : cases) {
        DnsRecords dns;
        dns.looked_up = true;
        dns.spf_tree = tree_with({}, c.cost, c.voids);
        std::vector<std::string> titles;
        // Without groups and live results, only the record's own figures can lead to a
        // recommendation.
        for (const auto& r : live_spf_recommendations({}, {}, dns)) titles.push_back(r.title);
        EXPECT_EQ(titles, c.titles);
    }
}

}  // namespace
}  // namespace vk
