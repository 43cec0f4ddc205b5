/*
 * Checks the forecast of what p=reject would do to each domain: how many failing messages would be
 * stopped, how many of those come from known services, and whether the domain is ready. Every test
 * goes through run(), which turns short rows into report records, aggregates them, groups the IPs
 * by sender and passes both results to policy_impact. The tests then compare the counts and the
 * two texts made from them, verdict_text and impact_line.
 */
#include "analysis/impact.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vk {
namespace {

using Strings = std::vector<std::string>;

// One row of traffic. `passed` stands for the DMARC result, and an override type, when given, is a
// receiver's stated reason for not applying the policy.
struct Rec {
    std::string ip;
    std::string domain;
    std::int64_t count;
    bool passed;
    std::string override_type = {};
    std::string disposition = "none";
};

// What the lookups learned of the IPs: forward-confirmed host names and geolocation.
struct Seen {
    RdnsMap hosts;
    GeoMap geo;
};

// Aggregates the records and names the IPs from what was seen of them, as a run with both lookups would.
struct ImpactRun {
    AggregateResult agg;
    std::vector<SenderGroup> groups;
    std::vector<DomainImpact> impact;
};

// The order is fixed: grouping needs the aggregate, and the impact needs both. Each row gets a
// report of its own, so an override applies to that row alone.
ImpactRun run(const std::vector<Rec>& recs, const Seen& seen) {
    std::vector<ReportRecord> records;
    for (const Rec& x : recs) {
        auto meta = std::make_shared<ReportMeta>();
        meta->published_domain = x.domain;
        meta->policy = "none";
        if (!x.override_type.empty()) meta->overrides.push_back({x.override_type, ""});
        ReportRecord r;
        r.source_ip = x.ip;  // views of `recs`, which outlive the aggregation
        r.count = x.count;
        r.dkim_aligned = x.passed;
        r.disposition = x.disposition;
        // Has to come before the next statement, which moves `meta` away and leaves it null.
        r.overrides = meta->overrides;
        r.report = std::move(meta);
        records.push_back(r);
    }
    ImpactRun out;
    out.agg = aggregate(records);
    out.groups = build_sender_groups(out.agg, seen.geo, seen.hosts);
    out.impact = policy_impact(out.agg, out.groups);
    return out;
}

// Three IPs have confirmed names under a service's own domain. The other two only carry a
// service's name in places their owner can choose, and must stay unknown.
Seen senders_seen() {
    Seen seen;
    seen.hosts["10.0.0.1"] = {"o1.ptr100.sendgrid.net", true};
    seen.hosts["10.0.0.2"] = {"mail12.atl11.mcsv.net", true};
    seen.hosts["10.0.0.3"] = {"o2.ptr200.sendgrid.net", true};
    // A spoofer's own confirmed name and network texts that borrow a service's name: no service of the table.
    seen.hosts["10.0.0.8"] = {"sendgrid.attacker.example", true};
    seen.geo["10.0.0.8"].isp = "Evil Hosting Ltd";
    seen.geo["10.0.0.8"].org = "SendGrid Inc";
    seen.geo["10.0.0.9"].org = "SendGrid Inc";
    return seen;
}

// For example.com the failures are 60 + 90 + 40 = 190 from services and 3000 + 1365 = 4365 from
// unknown senders, together the 4555 stopped. SendGrid leads with 100 against Mailchimp's 90 only
// because its two IPs are added up; by single IP, Mailchimp would come first.
TEST(PolicyImpact, SplitsFailuresBetweenServicesAndUnknownSenders) {
    const ImpactRun r = run(
        {
            {"10.0.0.1", "example.com", 1000, true},
            {"10.0.0.1", "example.com", 60, false},
            {"10.0.0.2", "example.com", 90, false},
            {"10.0.0.3", "example.com", 40, false},
            {"10.0.0.9", "example.com", 3000, false},
            {"10.0.0.8", "example.com", 1365, false},
            // The same SendGrid IP also sends for another domain: its failures there stay there.
            {"10.0.0.1", "example.org", 7, false, "forwarded"},
            {"10.0.0.1", "example.org", 10000, true},
        },
        senders_seen());
    ASSERT_EQ(2u, r.impact.size());
    const DomainImpact& com = r.impact[0];
    EXPECT_EQ("example.com", com.domain);
    EXPECT_EQ(5555, com.messages);
    EXPECT_EQ(4555, com.stopped);
    EXPECT_EQ(190, com.from_known);
    EXPECT_EQ(4365, com.from_unknown);  // the spoofer's groups, whatever names they borrow
    ASSERT_EQ(2u, com.services.size());
    EXPECT_EQ("SendGrid", com.services[0].name);  // 60 + 40 over two IPs
    EXPECT_EQ(100, com.services[0].fail);
    EXPECT_EQ("Mailchimp", com.services[1].name);
    EXPECT_FALSE(com.ready);
    EXPECT_EQ((Strings{"SendGrid", "Mailchimp"}), com.fix_first);
    EXPECT_EQ("Not ready: fix 2 services first: SendGrid, Mailchimp", verdict_text(com));
    EXPECT_EQ("  \u2696  example.com at p=reject: 4,555 msgs stopped \u2014 190 from 2 known services (SendGrid, "
              "Mailchimp), 4,365 from unknown senders",
              impact_line(com));

    const DomainImpact& org = r.impact[1];
    EXPECT_EQ(7, org.stopped);
    EXPECT_EQ(7, org.from_known);
    // Messages that receivers already let through still count as stopped; this figure is a part of
    // the 7, not an addition to it.
    EXPECT_EQ(7, org.let_through_known);
    EXPECT_TRUE(org.ready);  // its only failures were forwarded
    EXPECT_EQ("Ready for p=reject", verdict_text(org));
    EXPECT_EQ("  \u2696  example.org at p=reject: 7 msgs stopped \u2014 7 from 1 known service (SendGrid), 0 from "
              "unknown senders; 7 of them already let through by receivers",
              impact_line(org));
}

// Readiness weighs service failures against all messages of the domain, passing ones included, and
// exactly one in a thousand is still accepted. Failures from unknown senders never block it. Five
// mailing-list failures out of 15 are forgiven, while sampled_out ones are not: being spared by
// sampling does not mean a message would survive the full policy.
TEST(PolicyImpact, ReadyAtOneInAThousandFromServices) {
    struct Case {
        std::int64_t passing, failing_service, failing_unknown;
        std::string override_type;
        bool ready;
    };
    const std::vector<Case> cases = {
        {999, 1, 0, "", true},         // 1 of 1,000: exactly 0.1 %
        {998, 2, 0, "", false},        // 2 of 1,000
        {1000, 2, 0, "", false},       // 2 of 1,002: just above 0.1 %
        {0, 0, 500, "", true},         // only spoofing: enforcement stops it and breaks nothing
        {10, 5, 0, "mailing_list", true},
        {10, 5, 0, "sampled_out", false},
    };
    for (const Case& c : cases) {
        std::vector<Rec> recs = {{"10.0.0.1", "example.com", c.passing, true},
                                 {"10.0.0.9", "example.com", c.failing_unknown, false}};
        // Added only when there are failures, so the remaining cases hold no failing service row
        // at all.
        if (c.failing_service > 0) recs.push_back({"10.0.0.1", "example.com", c.failing_service, false, c.override_type});
        const ImpactRun r = run(recs, senders_seen());
        ASSERT_EQ(1u, r.impact.size());
        EXPECT_EQ(c.ready, r.impact[0].ready) << c.passing << " " << c.failing_service << " " << c.override_type;
    }
}

// The impact line names five services and sums up the rest as "+2 more", while the verdict lists
// all seven, since each one has to be fixed.
TEST(PolicyImpact, LinesForNoFailuresAndManyServices) {
    Seen seen;
    const Strings domains = {"sendgrid.net", "mcsv.net",       "mailgun.net",    "mtasv.net",
                             "sparkpostmail.com", "mailjet.com", "klaviyomail.com"};
    std::vector<Rec> recs;
    for (std::size_t i = 0; i < domains.size(); ++i) {
        const std::string ip = "10.1.0." + std::to_string(i + 1);
        seen.hosts[ip] = {"mta" + std::to_string(i) + "." + domains[i], true};
        // Counts run from 10 down to 4, 49 in total. No two are equal, so sorting by failures
        // gives one fixed order. `i` is unsigned, so a list of more than 11 domains would make the
        // subtraction wrap.
        recs.push_back({ip, "example.com", static_cast<std::int64_t>(10 - i), false});
    }
    recs.push_back({"10.2.0.1", "quiet.example", 5, true});
    const ImpactRun r = run(recs, seen);
    EXPECT_EQ("  \u2696  example.com at p=reject: 49 msgs stopped \u2014 49 from 7 known services (SendGrid, Mailchimp, "
              "Mailgun, Postmark, SparkPost, +2 more), 0 from unknown senders",
              impact_line(r.impact[0]));
    EXPECT_EQ("Not ready: fix 7 services first: SendGrid, Mailchimp, Mailgun, Postmark, SparkPost, Mailjet, Klaviyo",
              verdict_text(r.impact[0]));
    EXPECT_EQ("  \u2696  quiet.example at p=reject: nothing stopped \u2014 no message failed DMARC",
              impact_line(r.impact[1]));
    EXPECT_TRUE(r.impact[1].ready);

    // Without services the known part still reads in words.
    const ImpactRun none = run({{"10.0.0.9", "example.com", 3, false}}, Seen{});
    EXPECT_EQ("  \u2696  example.com at p=reject: 3 msgs stopped \u2014 0 from known services, 3 from unknown senders",
              impact_line(none.impact[0]));
}

}  // namespace
}  // namespace vk
