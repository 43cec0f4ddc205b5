/*
 * Compares the HTML text of build_summary with expected sentences, from the reporting period and
 * the pass rate to the sender groups. agg_of builds consistent totals, days and addresses, and
 * group builds a sender from name, category and flags, so a test states just the figures its
 * sentence depends on. One test compares the whole text; most others search for fragments, so a
 * change of wording has to be made in several places.
 */
#include "analysis/summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk {
namespace {

using Strings = std::vector<std::string>;

// SPF and DKIM alignment both equal the DMARC passes, so all three percentages in the text agree.
// pass must not exceed messages, or the failures turn negative.
AggregateResult agg_of(std::int64_t messages, std::int64_t pass, Strings days = {"2024-03-01"}, int ips = 1) {
    AggregateResult agg;
    agg.totals.messages = messages;
    agg.totals.pass = pass;
    agg.totals.fail = messages - pass;
    agg.totals.spf_aligned = pass;
    agg.totals.dkim_aligned = pass;
    for (const std::string& d : days) agg.timeline[d];
    // Indexing alone creates the entry, with default statistics. Splitting i by 256 keeps the
    // addresses distinct and well formed: for 1234 addresses the last i is 1233, which gives
    // 10.0.4.209.
    for (int i = 0; i < ips; ++i) agg.by_ip["10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256)];
    return agg;
}

SenderGroup group(std::string name, std::string category, Strings flags = {}) {
    SenderGroup g;
    g.name = std::move(name);
    g.category = std::move(category);
    g.flags = std::move(flags);
    return g;
}

TEST(Summary, NoMessages) {
    // A day and three addresses are present, so it is the message total of 0 that must cut the
    // summary down to this one sentence.
    AggregateResult agg = agg_of(0, 0, {"2024-03-01"}, 3);
    EXPECT_EQ("No messages found in the selected reports.", build_summary(agg, "example.com", {}));
}

TEST(Summary, AllSentences) {
    // 1000 of 1234 is 81.04%, printed as 81.0%: a middle rate that earns neither praise nor a call
    // to investigate. Messages get a thousands separator, the address count does not.
    const AggregateResult agg = agg_of(1234, 1000, {"2024-03-01", "2024-03-09"}, 1234);
    // Category decides who is identified: Acme ISP has a name but counts as unknown, giving 4
    // named and 2 unidentified. Three names are printed and the fourth becomes "1 others". The
    // flags are counted apart from this, one named and one unidentified group making 2.
    const std::vector<SenderGroup> groups = {group("Google Workspace", "cloud", {"high-fail"}),
                                             group("Acme ISP", "unknown", {"multi-domain"}),
                                             group("SendGrid", "esp"),
                                             group("Mailgun", "esp"),
                                             group("Unknown", "unknown"),
                                             group("Zoho Mail", "cloud")};
    EXPECT_EQ(
        "Reports covering <strong>2024-03-01 to 2024-03-09</strong> were analysed. A total of <strong>1,234 "
        "messages</strong> were observed across <strong>1234 sending IP addresses</strong> for "
        "<strong>example.com</strong>. <strong>81.0%</strong> of messages passed DMARC. 234 messages failed. SPF "
        "alignment was 81.0% and DKIM alignment was 81.0%. <strong>4</strong> sending service(s) were identified by "
        "name (Google Workspace, SendGrid, Mailgun and 1 others). <strong>2</strong> sender group(s) could not be "
        "identified \u2014 these appear as Unknown and should be investigated. <strong style='color:var(--red)'>2 "
        "sender group(s) were flagged as suspicious</strong> \u2014 see the Senders tab for details.",
        build_summary(agg, "example.com", groups));
}

// The wording must match the rounded figure the reader sees. 1899 of 2000 is 94.95%, which prints
// as 95.0% and so counts as excellent; 7995 of 10000 is 79.95%, prints as 80.0% and escapes the
// call to investigate, while 7994 prints as 79.9% and does not.
TEST(Summary, VerdictFollowsThePrintedRate) {
    struct Case {
        std::int64_t messages, pass;
        std::string want;
    };
    // 389 and 391 of 400 are the exact ties 97.25 and 97.75. They go to the even digit, 97.2 and
    // 97.8, where rounding half up would print 97.3 for the first.
    const std::vector<Case> cases = {
        {2000, 1899,
         "<strong>95.0%</strong> of messages passed DMARC \u2014 an excellent result. SPF alignment was 95.0%"},
        {10000, 7995,
         "<strong>80.0%</strong> of messages passed DMARC. 2,005 messages failed. SPF alignment was 80.0%"},
        {400, 389, "<strong>97.2%</strong> of messages passed DMARC \u2014 an excellent result."},
        {400, 391, "<strong>97.8%</strong> of messages passed DMARC \u2014 an excellent result."},
        {5, 5, "<strong>100.0%</strong> of messages passed DMARC \u2014 an excellent result."},
        {10000, 7994,
         "<strong>79.9%</strong> of messages passed DMARC \u2014 <strong>2,006 messages failed</strong>. "
         "This should be investigated. SPF alignment was 79.9% and DKIM alignment was 79.9%."},
        {3, 0, "<strong>0.0%</strong> of messages passed DMARC \u2014 <strong>3 messages failed</strong>."},
    };
    for (const Case& c : cases) {
        const std::string s = build_summary(agg_of(c.messages, c.pass), "all domains", {});
        EXPECT_NE(std::string::npos, s.find(c.want)) << s;
    }
}

// One day stands alone, several are shown as first to last with the middle ones left out. The word
// "unknown" sorts after dates that begin with a digit, so it closes the range.
TEST(Summary, Period) {
    struct Case {
        Strings days;
        std::string want;
    };
    for (const Case& c : {Case{{"2024-03-01"}, "<strong>2024-03-01</strong>"},
                          Case{{"2024-03-01", "2024-03-02", "unknown"}, "<strong>2024-03-01 to unknown</strong>"},
                          Case{{"unknown"}, "<strong>unknown</strong>"}}) {
        const std::string s = build_summary(agg_of(10, 10, c.days), "all domains", {});
        // 15 is the length of " were analysed.", so the cut keeps the full first sentence. If the
        // phrase is absent, npos + 15 wraps round to 14 and the comparison fails without an
        // exception.
        EXPECT_EQ("Reports covering " + c.want + " were analysed.", s.substr(0, s.find(" were analysed.") + 15));
    }
}

// "all domains" is printed as plain words, any other domain in bold. The second name carries all
// five characters that HTML needs escaped, both kinds of quote included.
TEST(Summary, DomainText) {
    const std::string plain = build_summary(agg_of(10, 10), "all domains", {});
    EXPECT_NE(std::string::npos, plain.find("sending IP addresses</strong> for all domains. ")) << plain;
    const std::string escaped = build_summary(agg_of(10, 10), "a<b>&\"c'.example", {});
    EXPECT_NE(std::string::npos, escaped.find("for <strong>a&lt;b&gt;&amp;&quot;c&#x27;.example</strong>. "))
        << escaped;
}

// Each of the three sentences must appear or stay away by itself, so a row lists the fragments it
// expects and those it forbids.
TEST(Summary, SenderSentences) {
    const std::string named = " sending service(s) were identified by name (";
    const std::string unidentified = " sender group(s) could not be identified";
    const std::string suspicious = " sender group(s) were flagged as suspicious";
    struct Case {
        const char* what;
        std::vector<SenderGroup> groups;
        Strings has, lacks;
    };
    // In ">1" the bracket closes the opening tag, which ties the count to the suspicious sentence
    // without repeating its style attribute. With exactly three names the list ends at once, with
    // no "others".
    const std::vector<Case> cases = {
        {"none of the three", {}, {}, {named, unidentified, suspicious}},
        {"exactly three named",
         {group("Google Workspace", "cloud"), group("SendGrid", "esp"), group("Mailgun", "esp")},
         {"<strong>3</strong>" + named + "Google Workspace, SendGrid, Mailgun)."},
         {unidentified, suspicious}},
        {"named and flagged counts twice",
         {group("SendGrid", "esp", {"high-fail"})},
         {"<strong>1</strong>" + named + "SendGrid).", ">1" + suspicious},
         {unidentified}},
        {"unidentified only",
         {group("Unknown (Sweden)", "unknown")},
         {"<strong>1</strong>" + unidentified},
         {named, suspicious}},
    };
    for (const Case& c : cases) {
        const std::string s = build_summary(agg_of(10, 10), "all domains", c.groups);
        for (const std::string& h : c.has) EXPECT_NE(std::string::npos, s.find(h)) << c.what << ": " << s;
        for (const std::string& l : c.lacks) EXPECT_EQ(std::string::npos, s.find(l)) << c.what << ": " << s;
    }
    // With none of the three, the summary ends after the verdict.
    const std::string bare = build_summary(agg_of(10, 10), "all domains", {});
    // 26 is the length of the expected ending, so any text added after the verdict breaks the
    // comparison.
    EXPECT_EQ("DKIM alignment was 100.0%.", bare.substr(bare.size() - 26));
}

}  // namespace
}  // namespace vk
