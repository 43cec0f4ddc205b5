/*
 * Checks what p=reject would stop for a domain and whether the domain is ready for it, on small
 * sets of records counted by hand. Most tests go through run(), which passes records to aggregate,
 * build_sender_groups and policy_impact in turn, then read the counts, the verdict and the texts
 * of verdict_text and impact_line. The last test calls identification directly; its result is what
 * tells policy_impact whether the lookups can be relied on.
 */
#include "analysis/impact.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vk {
namespace {

using Strings = std::vector<std::string>;

// Rows are filled by position, so the member order is part of the tables below. The defaults stand
// for a domain at p=none, no override and no action by the receiver.
struct Rec {
    std::string ip;
    std::string domain;
    std::int64_t count;
    bool passed;
    std::string override_type = {};
    std::string disposition = "none";
    std::string policy = "none";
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

// Each step needs the result of the one before. With `id` left at done, failures from senders
// without a name count as unknown and do not hold back the verdict.
ImpactRun run(const std::vector<Rec>& recs, const Seen& seen, Identification id = Identification::done) {
    std::vector<ReportRecord> records;
    for (const Rec& x : recs) {
        auto meta = std::make_shared<ReportMeta>();
        meta->published_domain = x.domain;
        meta->policy = x.policy;
        if (!x.override_type.empty()) meta->overrides.push_back({x.override_type, ""});
        ReportRecord r;
        r.source_ip = x.ip;  // views of `recs`, which outlive the aggregation
        r.count = x.count;
        r.dkim_aligned = x.passed;
        r.disposition = x.disposition;
        r.overrides = meta->overrides;
        // Has to follow the line that reads meta->overrides, because the move leaves meta null.
        r.report = std::move(meta);
        records.push_back(r);
    }
    ImpactRun out;
    out.agg = aggregate(records);
    out.groups = build_sender_groups(out.agg, seen.geo, seen.hosts);
    out.impact = policy_impact(out.agg, out.groups, id);
    return out;
}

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

// For example.com, 1000 + 60 + 90 + 40 + 3000 + 1365 gives 5,555 messages, and the 4,555 that did
// not pass are stopped. The services' part is 60 + 90 + 40 = 190; the other 3000 + 1365 = 4,365
// are from unknown senders.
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
    EXPECT_EQ(Verdict::not_ready, com.verdict);
    EXPECT_EQ((Strings{"SendGrid", "Mailchimp"}), com.fix_first);
    EXPECT_EQ("Not ready: fix 2 services first: SendGrid, Mailchimp", verdict_text(com));
    EXPECT_EQ("  \u2696  example.com at p=reject: 4,555 msgs stopped \u2014 190 from 2 known services (SendGrid, "
              "Mailchimp), 4,365 from unknown senders",
              impact_line(com));

    const DomainImpact& org = r.impact[1];
    // Forwarded failures still count as stopped and as from a known service; let_through_known is
    // a part of these 7, not an addition.
    EXPECT_EQ(7, org.stopped);
    EXPECT_EQ(7, org.from_known);
    EXPECT_EQ(7, org.let_through_known);
    // 7 of 10,007 is about 0.07 %, which is also under the 0.1 % limit of the next test. The
    // mailing_list case there shows an override deciding the verdict on its own.
    EXPECT_EQ(Verdict::ready, org.verdict);  // its only failures were forwarded
    EXPECT_EQ("Ready for p=reject", verdict_text(org));
    EXPECT_EQ("  \u2696  example.org at p=reject: 7 msgs stopped \u2014 7 from 1 known service (SendGrid), 0 from "
              "unknown senders; 7 of them already let through by receivers",
              impact_line(org));
}

TEST(PolicyImpact, ReadyAtOneInAThousandFromServices) {
    struct Case {
        std::int64_t passing, failing_service, failing_unknown;
        std::string override_type;
        bool ready;
    };
    // The limit is inclusive: 1 of 1,000 is ready, 2 of 1,000 is not. The last two rows both fail
    // 5 of 15 and differ in the override: mailing_list excuses the failures, sampled_out does not.
    const std::vector<Case> cases = {
        {999, 1, 0, "", true},         // 1 of 1,000: exactly 0.1 %
        {998, 2, 0, "", false},        // 2 of 1,000
        {1000, 2, 0, "", false},       // 2 of 1,002: just above 0.1 %
        {0, 0, 500, "", true},         // only spoofing: enforcement stops it and breaks nothing
        {10, 5, 0, "mailing_list", true},
        {10, 5, 0, "sampled_out", false},
    };
    for (const Case& c : cases) {
        // These two rows are added even at count 0, so example.com has an entry in each case.
        std::vector<Rec> recs = {{"10.0.0.1", "example.com", c.passing, true},
                                 {"10.0.0.9", "example.com", c.failing_unknown, false}};
        if (c.failing_service > 0) recs.push_back({"10.0.0.1", "example.com", c.failing_service, false, c.override_type});
        const ImpactRun r = run(recs, senders_seen());
        ASSERT_EQ(1u, r.impact.size());
        EXPECT_EQ(c.ready, r.impact[0].verdict == Verdict::ready) << c.passing << " " << c.failing_service << " " << c.override_type;
    }
}

TEST(PolicyImpact, LinesForNoFailuresAndManyServices) {
    Seen seen;
    const Strings domains = {"sendgrid.net", "mcsv.net",       "mailgun.net",    "mtasv.net",
                             "sparkpostmail.com", "mailjet.com", "klaviyomail.com"};
    std::vector<Rec> recs;
    for (std::size_t i = 0; i < domains.size(); ++i) {
        const std::string ip = "10.1.0." + std::to_string(i + 1);
        seen.hosts[ip] = {"mta" + std::to_string(i) + "." + domains[i], true};
        // i runs from 0 to 6, so the unsigned 10 - i cannot wrap. The falling counts fix the order
        // of the names, and 10 + 9 + 8 + 7 + 6 + 5 + 4 gives the 49 below.
        recs.push_back({ip, "example.com", static_cast<std::int64_t>(10 - i), false});
    }
    recs.push_back({"10.2.0.1", "quiet.example", 5, true});
    const ImpactRun r = run(recs, seen);
    // impact_line names five services and sums up the other two, while verdict_text below lists
    // the seven in full.
    EXPECT_EQ("  \u2696  example.com at p=reject: 49 msgs stopped \u2014 49 from 7 known services (SendGrid, Mailchimp, "
              "Mailgun, Postmark, SparkPost, +2 more), 0 from unknown senders",
              impact_line(r.impact[0]));
    EXPECT_EQ("Not ready: fix 7 services first: SendGrid, Mailchimp, Mailgun, Postmark, SparkPost, Mailjet, Klaviyo",
              verdict_text(r.impact[0]));
    EXPECT_EQ("  \u2696  quiet.example at p=reject: nothing stopped \u2014 no message failed DMARC",
              impact_line(r.impact[1]));
    EXPECT_EQ(Verdict::ready, r.impact[1].verdict);

    // Without services the known part still reads in words.
    const ImpactRun none = run({{"10.0.0.9", "example.com", 3, false}}, Seen{});
    EXPECT_EQ("  \u2696  example.com at p=reject: 3 msgs stopped \u2014 0 from known services, 3 from unknown senders",
              impact_line(none.impact[0]));
}

// The shapes that showed a green verdict on no evidence: most failures from senders nobody could name (the
// samples' example.com at 72.7 % pass), mailed through SendGrid, forwarded, or a domain already enforcing.
TEST(PolicyImpact, VerdictCountsOnlyWhatTheLookupsKnew) {
    // 6,106 of 8,400 messages pass, the 72.7 % above. Three of the sets share the 2,294 failures,
    // so the verdict changes with who sent them and the policy, not with their number.
    const std::vector<Rec> spoofed = {{"10.0.0.1", "example.com", 6106, true}, {"10.0.0.9", "example.com", 2294, false}};
    const std::vector<Rec> via_sendgrid = {{"10.0.0.1", "example.com", 6106, true},
                                           {"10.0.0.3", "example.com", 2294, false}};
    const std::vector<Rec> forwarded = {{"10.0.0.1", "example.com", 6106, true},
                                        {"10.0.0.9", "example.com", 40, false, "forwarded"}};
    const std::vector<Rec> enforcing = {{"10.0.0.1", "example.com", 6106, true},
                                        {"10.0.0.9", "example.com", 2294, false, "", "reject", "reject"}};
    const std::vector<Rec> one = {{"10.0.0.1", "example.com", 6106, true}, {"10.0.0.9", "example.com", 1, false}};
    struct Case {
        const char* what;
        const std::vector<Rec>& recs;
        bool named;  // whether the lookups answered (senders_seen) or gave nothing
        Identification id;
        Verdict verdict;
        std::string text;
    };
    // The rows show which finding wins. A domain at p=reject is enforced with or without lookups.
    // Failures of a named service give not_ready even if lookups failed. Unexplained failures from
    // unknown senders give not_known, unless identification is done. Forwarded ones hold nothing
    // back.
    const std::vector<Case> cases = {
        {"lookups off", spoofed, false, Identification::off, Verdict::not_known,
         "Not known: 2,294 messages from senders that could not be identified (lookups were off)"},
        {"lookups failed", spoofed, false, Identification::failed, Verdict::not_known,
         "Not known: 2,294 messages from senders that could not be identified (lookups failed)"},
        {"one message", one, false, Identification::off, Verdict::not_known,
         "Not known: 1 message from senders that could not be identified (lookups were off)"},
        // Lookups that answered: what stays unknown failed both and nothing vouches for it.
        {"lookups on, spoofing", spoofed, true, Identification::done, Verdict::ready, "Ready for p=reject"},
        {"lookups on, SendGrid", via_sendgrid, true, Identification::done, Verdict::not_ready,
         "Not ready: fix 1 service first: SendGrid"},
        // A broken service is known whatever the lookups missed elsewhere.
        {"SendGrid named, lookups failed", via_sendgrid, true, Identification::failed, Verdict::not_ready,
         "Not ready: fix 1 service first: SendGrid"},
        {"forwarded only, lookups off", forwarded, false, Identification::off, Verdict::ready, "Ready for p=reject"},
        {"already p=reject, lookups off", enforcing, false, Identification::off, Verdict::enforced, "Enforced"},
        {"already p=reject, lookups on", enforcing, true, Identification::done, Verdict::enforced, "Enforced"},
    };
    for (const Case& c : cases) {
        const ImpactRun r = run(c.recs, c.named ? senders_seen() : Seen{}, c.id);
        ASSERT_EQ(1u, r.impact.size()) << c.what;
        EXPECT_EQ(c.verdict, r.impact[0].verdict) << c.what;
        EXPECT_EQ(c.text, verdict_text(r.impact[0])) << c.what;
        // A verdict that is not "Not ready" names no service to fix first.
        if (c.verdict == Verdict::ready || c.verdict == Verdict::not_known) {
            EXPECT_TRUE(r.impact[0].fix_first.empty()) << c.what;
        }
    }
}

TEST(PolicyImpact, IdentificationIsOffFailedOrDone) {
    const Strings ips = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
    GeoMap located_half, located_one;
    RdnsMap named_half, nothing_named;
    for (const std::string& ip : ips) {
        // The four maps get an entry for each IP, so an entry alone is no answer; a country or a
        // host name is. no_geo below has no entries at all.
        located_half[ip] = GeoInfo{};
        located_one[ip] = GeoInfo{};
        named_half[ip] = RdnsName{};
        nothing_named[ip] = RdnsName{};
    }
    located_half["10.0.0.1"].country = located_half["10.0.0.2"].country = "Germany";
    located_one["10.0.0.1"].country = "Germany";
    // This name is not confirmed, the next one is. The rows call the map half named, so an
    // unconfirmed name is an answer too.
    named_half["10.0.0.3"] = {"mx.example.net", false};
    named_half["10.0.0.4"] = {"mx2.example.net", true};
    struct Case {
        const char* what;
        bool geo_asked, rdns_asked;
        const GeoMap& geo;
        const RdnsMap& rdns;
        Identification want;
    };
    const GeoMap no_geo;
    // Two answers out of four are enough for done, one is not. Either lookup can reach this alone:
    // in the last row geolocation located one IP, but reverse DNS named two.
    const std::vector<Case> cases = {
        {"neither asked", false, false, located_half, named_half, Identification::off},
        {"every batch failed", true, true, no_geo, nothing_named, Identification::failed},
        {"one IP of four located", true, false, located_one, nothing_named, Identification::failed},
        {"half located", true, true, located_half, nothing_named, Identification::done},
        {"geolocation off, reverse DNS named half", false, true, no_geo, named_half, Identification::done},
        {"geolocation failed, reverse DNS named half", true, true, located_one, named_half, Identification::done},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, identification(c.geo_asked, c.rdns_asked, ips, c.geo, c.rdns)) << c.what;
}

}  // namespace
}  // namespace vk
