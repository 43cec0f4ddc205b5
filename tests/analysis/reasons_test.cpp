/*
 * Checks how a failed DMARC record is explained in words and how those lines are counted.
 * Fragments from spf() and dkim() go into record(), which runs them through parse_xml, so
 * alignment is computed rather than set by hand; fail_reasons() then gives the lines for one
 * record, and let_through() judges its overrides. The later tests pass such records to
 * aggregate(), which adds the lines up per source IP by message count, and check the ranking and
 * the shortened list made for display.
 */
#include "analysis/reasons.h"

#include <gtest/gtest.h>

#include <sstream>

#include <string>
#include <vector>

#include "analysis/aggregate.h"
#include "ingest/parse.h"

namespace vk {
namespace {

using Lines = std::vector<std::string>;

// One failing record of example.com from the given auth results, parsed as a receiver would write it, so the
// alignment the reasons rest on is the one ingestion computes.
ReportRecord record(const std::string& auth, const std::string& evaluated = "", const std::string& policy = "",
                    const std::string& domain = "example.com") {
    const std::string xml = "<feedback><policy_published><domain>" + domain + "</domain>" + policy +
                            "</policy_published><record><row><source_ip>192.0.2.1</source_ip><count>5</count>"
                            "<policy_evaluated><disposition>none</disposition>" + evaluated +
                            "</policy_evaluated></row><identifiers><header_from>example.com</header_from>"
                            "</identifiers><auth_results>" + auth + "</auth_results></record></feedback>";
    std::ostringstream out;
    std::vector<ReportRecord> recs = parse_xml(xml, "t.xml", out);
    EXPECT_EQ(1u, recs.size()) << out.str();
    // EXPECT_EQ does not leave the function, so an empty result falls back to a default record
    // instead of being indexed.
    return recs.empty() ? ReportRecord{} : recs[0];
}

std::string spf(const std::string& domain, const std::string& result) {
    return "<spf><domain>" + domain + "</domain><result>" + result + "</result></spf>";
}

// The selector element is written even when the selector is empty; the expected line then has no
// "(selector ...)" part.
std::string dkim(const std::string& domain, const std::string& selector, const std::string& result) {
    return "<dkim><domain>" + domain + "</domain><selector>" + selector + "</selector><result>" + result +
           "</result></dkim>";
}

TEST(FailReasons, OneLinePerResultInWords) {
    struct Case {
        std::string auth, evaluated, policy;
        Lines want;
    };
    // The lines come in a fixed order: SPF results, DKIM results, then receiver overrides. A
    // mechanism without any result gets its own "No ..." line, and an empty want list stands for a
    // record in which one mechanism passed and aligned.
    const std::vector<Case> cases = {
        {spf("bounce.esp.example", "pass") + dkim("esp.example", "s1", "pass"), "", "",
         {"SPF passed for bounce.esp.example, which does not align with example.com (relaxed)",
          "DKIM passed for d=esp.example (selector s1), which does not align with example.com (relaxed)"}},
        // Strict modes: a subdomain passes but does not align, and the mode is named.
        {spf("mail.example.com", "pass") + dkim("mail.example.com", "k2", "pass"), "",
         "<aspf>s</aspf><adkim>s</adkim>",
         {"SPF passed for mail.example.com, which does not align with example.com (strict)",
          "DKIM passed for d=mail.example.com (selector k2), which does not align with example.com (strict)"}},
        {spf("example.com", "softfail"), "", "", {"SPF softfail for example.com", "No DKIM signature"}},
        {spf("example.com", "fail") + spf("example.com", "neutral") + dkim("example.com", "s1", "fail"), "", "",
         {"SPF fail for example.com", "SPF neutral for example.com", "DKIM fail for d=example.com (selector s1)"}},
        {spf("example.com", "temperror") + dkim("example.com", "", "permerror"), "", "",
         {"SPF temperror for example.com", "DKIM permerror for d=example.com"}},
        // A result word is read in any case: "Pass" is an aligned pass, so there is nothing to explain.
        {spf("example.com", "Pass") + dkim("", "", "none"), "", "", {}},
        {spf("example.com", "Fail") + dkim("", "", "None"), "", "",
         {"SPF fail for example.com", "DKIM none for no domain given"}},
        {"", "", "", {"No SPF result", "No DKIM signature"}},
        {spf("", "pass") + dkim("", "s1", "pass"), "", "",
         {"SPF pass with no domain given", "DKIM pass for no domain given (selector s1)"}},
        // The same result twice gives one line.
        {spf("example.com", "fail") + spf("example.com", "fail"), "", "",
         {"SPF fail for example.com", "No DKIM signature"}},
        {spf("example.com", "fail") + dkim("example.com", "s1", "fail"),
         "<reason><type>forwarded</type></reason><reason><type>local_policy</type><comment>arc=pass</comment></reason>"
         "<reason><comment>why</comment></reason>",
         "",
         {"SPF fail for example.com", "DKIM fail for d=example.com (selector s1)",
          "Receiver applied none: forwarded", "Receiver applied none: local_policy (arc=pass)",
          "Receiver applied none: unspecified (why)"}},
        // A record that aligns one way passed: no reasons, whatever else failed or was overridden.
        {spf("example.com", "fail") + dkim("example.com", "s1", "pass"), "<reason><type>forwarded</type></reason>", "",
         {}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, fail_reasons(record(c.auth, c.evaluated, c.policy))) << c.auth;

    const std::string long_comment(100, 'c');
    const Lines lines = fail_reasons(record(spf("example.com", "fail"),
                                            "<reason><type>other</type><comment>" + long_comment + "</comment></reason>"));
    // The comment of 100 characters is cut to 80 plus an ellipsis. back() picks the override line
    // because it follows the SPF and DKIM lines.
    EXPECT_EQ("Receiver applied none: other (" + std::string(80, 'c') + "\u2026)", lines.back());
}

TEST(FailReasons, LetThroughOnlyForOverridesEnforcementHonours) {
    struct Case {
        std::string disposition;
        std::vector<std::string> types;
        bool aligned;
        bool want;
    };
    // The answer is true when three things meet: disposition none, no alignment, and at least one
    // override of the four types in the first rows. In {other, mailing_list} the second entry is
    // enough, so a type that does not count cannot cancel one that does.
    const std::vector<Case> cases = {
        {"none", {"forwarded"}, false, true},
        {"none", {"trusted_forwarder"}, false, true},
        {"none", {"mailing_list"}, false, true},
        {"none", {"local_policy"}, false, true},
        {"none", {"sampled_out"}, false, false},  // pct= sampling: full enforcement would stop it
        {"none", {"other"}, false, false},
        {"none", {"other", "mailing_list"}, false, true},
        {"none", {}, false, false},
        {"quarantine", {"forwarded"}, false, false},  // not let through at all
        {"Reject", {"forwarded"}, false, false},
        {"none", {"forwarded"}, true, false},  // passed: nothing to let through
        // Receivers write types in their own letter case.
        {"none", {"Forwarded"}, false, true},
        {"NONE", {"MAILING_LIST"}, false, true},
        {"None", {"Local_Policy"}, false, true},
        {"none", {"Trusted_Forwarder"}, false, true},
        {"none", {"SAMPLED_OUT"}, false, false},
    };
    for (const Case& c : cases) {
        std::vector<PolicyOverride> overrides;
        for (const std::string& t : c.types) overrides.push_back({t, ""});
        ReportRecord r;
        r.disposition = c.disposition;
        r.dkim_aligned = c.aligned;
        r.overrides = overrides;
        EXPECT_EQ(c.want, let_through(r)) << c.disposition << " " << (c.types.empty() ? "-" : c.types.back());
    }
}

// Puts the shown lines and the summed remainder back into one list, so that a test can compare
// both with a single expected value.
ReasonCounts as_shown(const ReasonCounts& ranked) {
    const ShownReasons shown = shown_reasons(ranked);
    ReasonCounts out(shown.lines.begin(), shown.lines.end());
    if (shown.other) out.emplace_back(OTHER_REASONS, shown.other_count);
    return out;
}

TEST(FailReasons, RankedLargestFirstTiesInFirstOrderAndCutOnlyWhenShown) {
    ReasonCounts few = {{"a", 1}, {"b", 5}, {"c", 1}, {"d", 5}};
    rank_reasons(few);
    EXPECT_EQ((ReasonCounts{{"b", 5}, {"d", 5}, {"a", 1}, {"c", 1}}), few);
    EXPECT_EQ(few, as_shown(few));

    ReasonCounts many;
    for (int i = 0; i < 25; ++i) many.emplace_back(std::string("r").append(std::to_string(i)), 100 - i);
    rank_reasons(many);
    EXPECT_EQ(25u, many.size());  // kept whole
    const ReasonCounts shown = as_shown(many);
    // Of 25 lines, 19 keep their own place and the last slot holds the sum, so r18 is the last one
    // shown by itself. ASSERT guards the index below.
    ASSERT_EQ(MAX_REASON_LINES, shown.size());
    EXPECT_EQ("r18", shown[18].first);
    // r19..r24: 81 + 80 + 79 + 78 + 77 + 76
    EXPECT_EQ((std::pair<std::string, std::int64_t>{"Other reasons", 471}), shown.back());

    ReasonCounts exactly(many.begin(), many.begin() + MAX_REASON_LINES);
    EXPECT_EQ(exactly, as_shown(exactly));  // 20 lines need no summed line
}

TEST(FailReasons, AggregateCountsMessagesPerIpLine) {
    std::vector<ReportRecord> records = {
        record(spf("example.com", "softfail")),                               // 5 msgs
        record(spf("example.com", "softfail") + dkim("esp.example", "s1", "pass")),  // 5 msgs
        record(spf("example.com", "pass")),                                    // passes: no lines
    };
    records[1].count = 7;
    // A failing record under another policy domain, with an override that counts as let through.
    // Its own IP, set below, keeps its lines apart from the first IP's.
    records.push_back(record(spf("other.example", "fail"), "<reason><type>mailing_list</type></reason>", "",
                             "other.example"));
    records.back().source_ip = "192.0.2.9";

    const AggregateResult agg = aggregate(records);
    const IpStats& a = agg.by_ip.at("192.0.2.1");
    EXPECT_EQ((ReasonCounts{{"SPF softfail for example.com", 12},
                            {"DKIM passed for d=esp.example (selector s1), which does not align with example.com "
                             "(relaxed)", 7},
                            {"No DKIM signature", 5}}),
              a.fail_reasons);
    ASSERT_EQ(1u, a.domain_fails.size());
    EXPECT_EQ(12, a.domain_fails.at("example.com").fail);
    EXPECT_EQ(0, a.domain_fails.at("example.com").let_through);
    const IpStats& b = agg.by_ip.at("192.0.2.9");
    // The key is the policy domain, since header_from is example.com in this record too.
    EXPECT_EQ(5, b.domain_fails.at("other.example").let_through);
    EXPECT_EQ("Receiver applied none: mailing_list", b.fail_reasons.back().first);
    // Reasons and overrides change no existing figure.
    EXPECT_EQ(17, agg.totals.fail);
    // The 17 failing messages (5 + 7 + 5) plus the 5 of the passing record.
    EXPECT_EQ(22, agg.totals.messages);
}

// Past a handful of lines an IP's lines are looked up by hash: the counts and the order stay the same.
TEST(FailReasons, AggregateCountsAnIpWithManyLines) {
    const auto domain = [](int k) { return std::string("d").append(std::to_string(k)).append(".example"); };
    std::vector<ReportRecord> records;
    // In the second round each SPF line is met again after the other 39 domains and has to be
    // found, not added anew: 2 x 5 = 10 messages. The missing signature is common to all 80
    // records, which gives 400.
    for (int round = 0; round < 2; ++round)
        for (int k = 0; k < 40; ++k) records.push_back(record(spf(domain(k), "fail")));
    const AggregateResult agg = aggregate(records);
    // Ranked by count; lines of equal count keep the order they were first met in.
    ReasonCounts want = {{"No DKIM signature", 400}};
    // Ties run from d0 to d39 as first met; sorted by text, d10 would come before d2.
    for (int k = 0; k < 40; ++k) want.emplace_back(std::string("SPF fail for ").append(domain(k)), 10);
    EXPECT_EQ(want, agg.by_ip.at("192.0.2.1").fail_reasons);
}

}  // namespace
}  // namespace vk
