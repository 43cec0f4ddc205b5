/*
 * Checks how find_changes turns reports, per-day sources and DNS records into a list of changes,
 * and how collect_facts builds those reports and sources from raw records. Small builders make
 * facts relative to one fixed window end, so a case moves a fact across a period's edge by whole
 * days or by single seconds. A test fills a ChangeInput, runs find_changes, narrows the result
 * with of_kind where other kinds could mix in, and reads typed values with figure. The expected
 * texts are compared word for word, so a change of wording breaks these tests too. The last test
 * works the other way round, from records to facts.
 */
#include "analysis/changes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vk {
namespace {

// Times here are seconds since 1970-01-01 UTC, and day numbers are whole days since then, so day *
// DAY is a day's first second.
constexpr std::int64_t DAY = 86400;
constexpr std::int64_t HOUR = 3600;

// The window ends on the last second of 2024-03-31; its last 7 days are 03-25 .. 03-31.
const std::int64_t END = *end_of_day("2024-03-31");
// Must stay below END, which it reads during static initialization; within one file that runs in
// order of definition. The value is 19813, so LAST * DAY + DAY - 1 gives END back.
const std::int64_t LAST = day_number(END);

// The closing -1 ties the source to no report. A test that needs the tie sets the field afterwards
// to an index into ChangeInput::reports.
SourceDay source(std::string ip, std::int64_t day, std::int64_t messages, std::int64_t pass,
                 std::string domain = "example.com") {
    return {std::move(domain), std::move(ip), day, messages, pass, -1};
}

// Covers one full day with both ends included, hence the - 1. The two closing zeros are the
// message counts, so such a report matters for its time, reporter and policy but adds nothing to a
// pass rate; counted() fills them in.
ReportFacts report(std::string org, std::int64_t begin, PublishedPolicy policy = {},
                   std::string domain = "example.com", std::string email = "dmarc@reporter.example") {
    return {std::move(domain), std::move(org), begin, begin + DAY - 1, std::move(policy), std::move(email), 0, 0};
}

// A report of `messages` of which `pass` passed, on the first second of `day`.
ReportFacts counted(std::int64_t day, std::int64_t messages, std::int64_t pass, std::string org = "org") {
    ReportFacts r = report(std::move(org), day * DAY);
    r.messages = messages;
    r.pass = pass;
    return r;
}

// Sets the window end and leaves the rest at its defaults, so each test adds only the facts its
// rule needs and other kinds stay quiet.
ChangeInput input() {
    ChangeInput in;
    in.window_end = END;
    return in;
}

// Returns copies, so a caller may pass the temporary result of find_changes directly. The order is
// kept, which lets the ranking tests rely on positions after filtering.
std::vector<Change> of_kind(const std::vector<Change>& all, ChangeKind kind) {
    std::vector<Change> out;
    for (const Change& c : all)
        if (c.kind == kind) out.push_back(c);
    return out;
}

// T must be the exact type stored: std::int64_t for counts, double for rates and points,
// std::string or a vector of them for names and IPs. std::get throws on another type, and
// GoogleTest reports that as a failure of the test.
template <class T>
T figure(const Change& c, std::string_view name) {
    for (const Figure& f : c.figures)
        if (f.name == name) return std::get<T>(f.value);
    // ADD_FAILURE marks the test failed and goes on. The ASSERT macros can't be used here, because
    // they return without a value.
    ADD_FAILURE() << "no figure " << name;
    return T{};
}

TEST(Changes, Days) {
    EXPECT_EQ("2024-03-31", day_string(LAST));
    EXPECT_EQ(LAST * DAY + DAY - 1, END);
    EXPECT_EQ("1970-01-01", day_string(0));
    // Days round down, not towards zero: the second before 1970 belongs to day -1, where a plain
    // -1 / 86400 would give 0.
    EXPECT_EQ(-1, day_number(-1));
    // The form is strict as well as the calendar: a month of one digit and a stray letter are
    // refused, just like 30 February and month 13.
    for (const char* bad : {"2024-02-30", "2024-3-01", "2024-03-0x", "", "2024-13-01"})
        EXPECT_FALSE(end_of_day(bad)) << bad;
    EXPECT_EQ(std::int64_t{86399}, end_of_day("1970-01-01"));
}

// The last seven days are LAST - 6 to LAST, both included, so a source first seen on LAST - 7 is
// already old, even though it also sends on LAST.
TEST(Changes, NewSourceFirstSeenWithinTheLastSevenDays) {
    struct Case {
        std::int64_t first_day;
        bool is_new;
    } cases[] = {
        {LAST, true}, {LAST - 6, true}, {LAST - 7, false}, {LAST - 30, false},
    };
    for (const Case& k : cases) {
        ChangeInput in = input();
        // Two entries of one IP are added up: 10 + 10 messages with 5 + 10 passes give 20 messages
        // at 75%. With k.first_day equal to LAST both fall on the same day and must still add up.
        in.sources = {source("192.0.2.1", k.first_day, 10, 5), source("192.0.2.1", LAST, 10, 10)};
        const auto found = of_kind(find_changes(in), ChangeKind::new_source);
        ASSERT_EQ(k.is_new ? 1u : 0u, found.size()) << k.first_day - LAST;
        if (!k.is_new) continue;
        EXPECT_EQ(day_string(k.first_day), found[0].day);
        EXPECT_EQ(20, figure<std::int64_t>(found[0], "messages"));
        EXPECT_DOUBLE_EQ(75.0, figure<double>(found[0], "pass_rate"));
        // sender_of is left unfilled here, so the IP has no known sender.
        EXPECT_EQ("Unknown", figure<std::string>(found[0], "sender"));
    }
}

TEST(Changes, NewSourcesGroupedBySenderLargestFirst) {
    ChangeInput in = input();
    in.sender_of = {{"192.0.2.1", "Google Workspace"}, {"192.0.2.2", "Google Workspace"}, {"198.51.100.7", "OVH"}};
    in.sources = {
        source("192.0.2.1", LAST - 2, 30, 30),  source("192.0.2.2", LAST - 1, 40, 40),
        source("198.51.100.7", LAST, 500, 3),   source("203.0.113.9", LAST, 1, 0),
        source("203.0.113.9", LAST + 1, 900, 0),  // after the window: not counted
        source("192.0.2.200", LAST - 20, 5, 5),   // an old source
    };
    const auto found = find_changes(in);
    // One change for each sender, not each IP, ordered by messages: OVH with 500, Google Workspace
    // with 30 + 40 = 70, then the unknown sender with 1.
    ASSERT_EQ(3u, found.size());
    EXPECT_EQ("OVH", figure<std::string>(found[0], "sender"));
    EXPECT_EQ("Google Workspace", figure<std::string>(found[1], "sender"));
    EXPECT_EQ((std::vector<std::string>{"192.0.2.1", "192.0.2.2"}), figure<std::vector<std::string>>(found[1], "ips"));
    EXPECT_EQ(70, figure<std::int64_t>(found[1], "messages"));
    // A group takes the earliest first day of its IPs, LAST - 2 here and not LAST - 1.
    EXPECT_EQ(day_string(LAST - 2), found[1].day);
    EXPECT_EQ("New source for example.com: Google Workspace (2 IPs), 70 messages, 100.0% DMARC pass, first seen " +
                  day_string(LAST - 2),
              found[1].text);
    EXPECT_EQ("Unknown", figure<std::string>(found[2], "sender"));
    EXPECT_EQ(1, figure<std::int64_t>(found[2], "messages"));
}

// An IP long known for one domain is still new for another. The domain comes back in lower case.
TEST(Changes, NewSourceIsPerDomain) {
    ChangeInput in = input();
    in.sources = {source("192.0.2.1", LAST - 20, 10, 10, "example.com"),
                  source("192.0.2.1", LAST, 10, 10, "Example.org")};
    const auto found = find_changes(in);
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ("example.org", found[0].domain);
}

TEST(Changes, PassRateDownEdges) {
    // Both periods need at least 100 messages: with 99 on either side even a fall from 100% to 0%
    // is not told. A fall equal to the threshold counts. For 290 and 275 of 300 the difference is
    // 15/300, exactly 5 points, though neither rate has a finite decimal form, so rounding the
    // rates before comparing could lose this case; 276 gives 14/300, about 4.67 points, and stays
    // quiet.
    struct Case {
        std::int64_t earlier, earlier_pass, recent, recent_pass;
        int points;
        bool down;
    } cases[] = {
        {100, 100, 100, 95, 5, true},    // exactly 5 points
        {100, 100, 100, 96, 5, false},   // 4 points
        {300, 290, 300, 275, 5, true},   // 96.67% -> 91.67%: exactly 5 points in fractions
        {300, 290, 300, 276, 5, false},
        {100, 100, 99, 0, 5, false},     // 99 messages in the last days
        {99, 99, 100, 0, 5, false},      // 99 messages before
        {100, 100, 100, 95, 6, false},   // --drop-points 6
        {100, 100, 100, 90, 10, true},
        {100, 50, 100, 100, 5, false},   // up, not down
    };
    for (const Case& k : cases) {
        // The recent period is LAST - 6 to LAST, the earlier one the 28 days LAST - 34 to LAST -
        // 7. Where a fall is expected, both reports of a period hold equal message counts, so
        // neither outweighs the other and the totals stay whole. The report on LAST - 35 would add
        // 1000 messages to the earlier period if the edge slipped by a day, and would lift the
        // case with 99 over the minimum.
        ChangeInput in = input();
        // Spread over the periods' edges: the first and last day of each.
        in.reports = {counted(LAST - 34, k.earlier / 2, k.earlier_pass / 2),
                      counted(LAST - 7, k.earlier - k.earlier / 2, k.earlier_pass - k.earlier_pass / 2),
                      counted(LAST - 6, k.recent / 2, k.recent_pass / 2),
                      counted(LAST, k.recent - k.recent / 2, k.recent_pass - k.recent_pass / 2),
                      counted(LAST - 35, 1000, 1000)};  // older than both periods
        ChangeThresholds limits;
        limits.drop_points = k.points;
        const auto found = of_kind(find_changes(in, limits), ChangeKind::pass_rate_down);
        ASSERT_EQ(k.down ? 1u : 0u, found.size()) << k.earlier << "/" << k.earlier_pass << " " << k.recent << "/"
                                                  << k.recent_pass;
        if (!k.down) continue;
        EXPECT_EQ(k.recent, figure<std::int64_t>(found[0], "messages"));
        EXPECT_EQ(k.earlier, figure<std::int64_t>(found[0], "previous_messages"));
        // A fall has no single day of its own, so it carries the last day of the window.
        EXPECT_EQ("2024-03-31", found[0].day);
    }
}

TEST(Changes, PassRateDownText) {
    ChangeInput in = input();
    // 196 of 200 is 98% and 800 of 1000 is 80%, a fall of 18 points. The recent period holds a
    // single report, hence the closing note in the text.
    in.reports = {counted(LAST - 10, 200, 196), counted(LAST - 1, 1000, 800)};
    const auto found = find_changes(in);
    const auto down = of_kind(found, ChangeKind::pass_rate_down);
    ASSERT_EQ(1u, down.size());
    EXPECT_EQ("DMARC pass rate of example.com fell to 80.0% in the last 7 days, from 98.0% in the 28 days before "
              "(1,000 messages against 200) (one report)",
              down[0].text);
    EXPECT_DOUBLE_EQ(18.0, figure<double>(down[0], "points"));
}

TEST(Changes, SilentReporterAfterSeventyTwoHours) {
    // The cut is 2024-03-28 23:59:59. A report beginning exactly then still counts as recent; one
    // a second earlier does not.
    const std::int64_t cut = END - 72 * HOUR;
    // Silence needs reports on three different days and then none from the cut to the window's
    // end. In "two days only" the last two begin a second apart on 03-27, so three reports make
    // just two days. In "third day outside the 7" the oldest falls on 03-21, too early to count. A
    // report at END + 1 lies beyond the window and can't end the silence.
    struct Case {
        const char* what;
        std::vector<std::int64_t> begins;
        bool silent;
    } cases[] = {
        {"three days before, none since", {cut - 1, cut - DAY - 1, cut - 2 * DAY - 1}, true},
        {"one exactly 72 hours ago", {cut - 1, cut - DAY - 1, cut - 2 * DAY - 1, cut}, false},
        {"one a second later", {cut - 1, cut - DAY - 1, cut - 2 * DAY - 1, END}, false},
        {"two days only", {cut - 1, cut - DAY - 1, cut - DAY - 2}, false},
        {"third day outside the 7", {cut - 1, cut - DAY - 1, cut - 7 * DAY - 1}, false},
        {"after the window does not count", {cut - 1, cut - DAY - 1, cut - 2 * DAY - 1, END + 1}, true},
    };
    for (const Case& k : cases) {
        ChangeInput in = input();
        for (std::int64_t b : k.begins) in.reports.push_back(report(" Google.com ", b));
        in.reports.push_back(report("Yahoo", END - HOUR));  // another reporter still reporting
        const auto found = of_kind(find_changes(in), ChangeKind::silent_reporter);
        ASSERT_EQ(k.silent ? 1u : 0u, found.size()) << k.what;
        if (!k.silent) continue;
        EXPECT_EQ("Google.com", figure<std::string>(found[0], "reporter"));
        // The change is dated by the last report that came, 2024-03-28, not by the day the silence
        // was noticed.
        EXPECT_EQ(day_string(day_number(cut - 1)), found[0].day);
        EXPECT_EQ(3, figure<std::int64_t>(found[0], "days_reported"));
    }
}

TEST(Changes, SilentReporterIsKnownByItsOrgAndContact) {
    const std::int64_t cut = END - 72 * HOUR;
    const std::string contact = "noreply-dmarc-support@google.com";
    // Only a report with the same organization name and the same contact ends the silence. Neither
    // half is enough alone: the same name with another contact, or the same contact with a name
    // written in other letter case, leaves the first reporter silent.
    struct Case {
        const char* what;
        std::string org, email;
        bool silent;
    } cases[] = {
        {"the same reporter goes on", "google.com", contact, false},
        {"a look-alike name with another contact", " Google.COM ", "dmarc@attacker.test", true},
        {"the very name with another contact", "google.com", "dmarc@attacker.test", true},
        {"a look-alike name with the contact", " Google.COM ", contact, true},
        {"no contact at all", "google.com", "", true},
    };
    for (const Case& k : cases) {
        ChangeInput in = input();
        // Begins on 03-28, 03-27 and 03-26, the three days a reporter needs before its silence is
        // told.
        for (int i = 0; i < 3; ++i) in.reports.push_back(report("google.com", cut - 1 - i * DAY, {}, "example.com", contact));
        // The newcomer has reported on one day only and so can't be told as silent itself; the
        // count below stays at one at most.
        in.reports.push_back(report(k.org, END - HOUR, {}, "example.com", k.email));
        const auto found = of_kind(find_changes(in), ChangeKind::silent_reporter);
        ASSERT_EQ(k.silent ? 1u : 0u, found.size()) << k.what;
        if (k.silent) {
            EXPECT_EQ("google.com", figure<std::string>(found[0], "reporter")) << k.what;
        }
    }
}

TEST(Changes, PolicyChanged) {
    const PublishedPolicy none{"none", "", "100", "r", "r"};
    const PublishedPolicy none_sp{"None", "none", "100", "r", "r"};
    const PublishedPolicy quarantine{"quarantine", "", "50", "r", "s"};
    const std::int64_t day0 = LAST * DAY;
    // The policy in force before the last seven days is compared with the latest one inside them,
    // across reporters. Without a report from before there is nothing to compare with, and a
    // policy that changed and went back counts as unchanged. The change is dated by the first
    // report that shows the new policy: 03-28 in the first case, although another follows on
    // 03-31.
    struct Case {
        const char* what;
        std::vector<ReportFacts> reports;
        std::string day;  // empty: no change
    } cases[] = {
        {"changed three days ago",
         {report("a", day0 - 20 * DAY, none), report("b", day0 - 3 * DAY, quarantine), report("a", day0, quarantine)},
         day_string(LAST - 3)},
        {"an absent sp follows p, case aside", {report("a", day0 - 20 * DAY, none), report("b", day0, none_sp)}, ""},
        {"nothing before the last days", {report("a", day0 - 6 * DAY, none), report("b", day0, quarantine)}, ""},
        {"changed before the last days", {report("a", day0 - 8 * DAY, quarantine), report("b", day0, quarantine)}, ""},
        {"changed and back", {report("a", day0 - 9 * DAY, none), report("b", day0 - 2 * DAY, quarantine),
                              report("a", day0 - DAY, none)}, ""},
        {"changed on the first of the last days", {report("a", day0 - 7 * DAY, none),
                                                   report("b", day0 - 6 * DAY, quarantine)}, day_string(LAST - 6)},
    };
    for (const Case& k : cases) {
        ChangeInput in = input();
        in.reports = k.reports;
        const auto found = of_kind(find_changes(in), ChangeKind::policy_changed);
        ASSERT_EQ(k.day.empty() ? 0u : 1u, found.size()) << k.what;
        if (k.day.empty()) continue;
        EXPECT_EQ(k.day, found[0].day) << k.what;
        // The figures spell out the effective policy: sp is filled in from p, so a reader sees
        // what applies to subdomains.
        EXPECT_EQ("p=none sp=none pct=100 adkim=r aspf=r", figure<std::string>(found[0], "from"));
        EXPECT_EQ("p=quarantine sp=quarantine pct=50 adkim=r aspf=s", figure<std::string>(found[0], "to"));
    }
}

TEST(Changes, DnsRecordChanged) {
    const SeenRecords before{"v=spf1 -all", "v=DMARC1; p=none"};
    // The two levels of optional differ. A missing SeenRecords means nothing is known, so no
    // change can be told; a missing record inside one means there is no such record, and that does
    // differ from an earlier text. When both records change, SPF comes before DMARC.
    struct Case {
        std::optional<SeenRecords> before, now;
        std::vector<std::string> records;
    } cases[] = {
        {before, before, {}},
        {before, SeenRecords{"v=spf1 include:_spf.example.net -all", "v=DMARC1; p=none"}, {"SPF"}},
        {before, SeenRecords{std::nullopt, "v=DMARC1; p=reject"}, {"SPF", "DMARC"}},
        {std::nullopt, before, {}},  // nothing kept from a last run
        {before, std::nullopt, {}},  // not looked up this time, or the lookup failed
    };
    for (const Case& k : cases) {
        ChangeInput in = input();
        in.dns_domain = "example.com";
        in.dns_before = k.before;
        in.dns_now = k.now;
        const auto found = find_changes(in);
        ASSERT_EQ(k.records.size(), found.size());
        for (std::size_t i = 0; i < found.size(); ++i)
            EXPECT_EQ(k.records[i], figure<std::string>(found[i], "record"));
    }
    ChangeInput in = input();
    in.dns_domain = "example.com";
    in.dns_before = before;
    in.dns_now = SeenRecords{std::nullopt, "v=DMARC1; p=none"};
    const auto found = find_changes(in);
    ASSERT_EQ(1u, found.size());
    // A record's text stands in quotes and a missing one is the bare word none, so the two can't
    // be confused.
    EXPECT_EQ("SPF record of example.com changed since the last run: \"v=spf1 -all\" \u2192 none", found[0].text);
}

TEST(Changes, DomainFilterLimitsEveryKindToTheDomainAndItsSubdomains) {
    const std::int64_t cut = END - 72 * HOUR;
    ChangeInput in = input();
    // Two names hold the filter's text without being under that domain: one continues after it,
    // the other has letters before it with no dot between. A plain search for the text or a bare
    // suffix test would let one of them in.
    for (const char* d : {"example.com", "other.example", "example.com-7.attacker.test", "notexample.com",
                          "Mail.Example.COM"}) {
        in.sources.push_back(source("192.0.2.1", LAST, 10, 10, d));
        // Three days of reports ending before the cut make the same organization silent once for
        // each domain.
        for (int i = 0; i < 3; ++i) in.reports.push_back(report("org", cut - 1 - i * DAY, {}, d));
    }
    // Spaces, letter case and the closing dot of a full DNS name must not matter to the filter.
    in.domain = " EXAMPLE.COM. ";
    const auto found = find_changes(in);
    // example.com and its mail subdomain each yield a new source and a silent reporter, 2 * 2 = 4.
    ASSERT_EQ(4u, found.size());
    for (const Change& c : found) EXPECT_TRUE(c.domain == "example.com" || c.domain == "mail.example.com") << c.domain;
    in.domain = "";
    // With no domain left out, five domains with two changes each make ten.
    EXPECT_EQ(10u, find_changes(in).size());
}

TEST(Changes, OneReportWeighsNoMoreThanTheOthersOfItsPeriod) {
    // 98% before; seven real reports of the last days at 65%.
    auto real = [] {
        std::vector<ReportFacts> reports;
        // Four reports in the earlier period, 980 passes of 1000 messages in all. The seven below
        // give the recent period 455 of 700, which is 65%.
        for (int i = 0; i < 4; ++i) reports.push_back(counted(LAST - 10 - i, 250, 245));
        for (int i = 0; i < 7; ++i) reports.push_back(counted(LAST - i, 100, 65));
        return reports;
    };
    // A report counts for no more messages than the others of its period together. The million is
    // scaled down to 700, all passing: (455 + 700) / 1400 = 82.5%, so the fall from 98% is still
    // told. The report of 600 stays under the other 700 and counts whole: (455 + 390) / 1300 =
    // 65%.
    struct Case {
        const char* what;
        std::vector<ReportFacts> extra;
        const char* rate;  // nullptr: no fall told
        std::int64_t messages;
    } cases[] = {
        {"the real reports", {}, "65.0", 700},
        {"a forged report of a million passes counts as the other 700", {counted(LAST, 1000000, 1000000, " Google.COM ")},
         "82.5", 1400},
        {"a big real report under half of the period counts whole", {counted(LAST - 1, 600, 390)}, "65.0", 1300},
    };
    for (const Case& k : cases) {
        ChangeInput in = input();
        in.reports = real();
        in.reports.insert(in.reports.end(), k.extra.begin(), k.extra.end());
        const auto down = of_kind(find_changes(in), ChangeKind::pass_rate_down);
        ASSERT_EQ(1u, down.size()) << k.what;
        EXPECT_NE(std::string::npos, down[0].text.find(std::string("fell to ") + k.rate + "%")) << down[0].text;
        EXPECT_EQ(k.messages, figure<std::int64_t>(down[0], "messages")) << k.what;
        EXPECT_EQ(std::string::npos, down[0].text.find("(one report)")) << k.what;
    }
    // Alone in its period, a report is all there is to go by, and the change says so.
    ChangeInput in = input();
    in.reports = real();
    // Keeps just the four earlier reports, so the one added next stands alone in the recent period
    // and there are no others to limit it by.
    in.reports.resize(4);
    in.reports.push_back(counted(LAST, 1000, 500));
    const auto down = of_kind(find_changes(in), ChangeKind::pass_rate_down);
    ASSERT_EQ(1u, down.size());
    EXPECT_TRUE(down[0].text.ends_with("(one report)")) << down[0].text;
}

TEST(Changes, NewSourceOfOneReportIsSaidSoAndRanksByTheOthersWeight) {
    ChangeInput in = input();
    in.reports = {counted(LAST, 400, 400, "a"), counted(LAST - 1, 300, 300, "b"),
                  counted(LAST, 1000000, 1000000, "forged")};
    in.sources = {source("203.0.113.66", LAST, 1000000, 1000000), source("192.0.2.1", LAST, 400, 400),
                  source("192.0.2.1", LAST - 1, 300, 300)};
    // These are positions in in.reports above: the source named Forged comes from the third report
    // alone, while the one named Real draws on the first two. That is what decides which of them
    // gets the note about one report.
    in.sources[0].report = 2;
    in.sources[1].report = 0;
    in.sources[2].report = 1;
    in.sender_of = {{"192.0.2.1", "Real"}, {"203.0.113.66", "Forged"}};
    ChangeThresholds limits;
    // With room for one change, the order decides which is told. Real with 400 + 300 messages goes
    // ahead of Forged with a million, so the raw figure is not what ranks them.
    limits.most_per_kind = 1;
    const auto found = of_kind(find_changes(in, limits), ChangeKind::new_source);
    ASSERT_EQ(2u, found.size());
    EXPECT_EQ("Real", figure<std::string>(found[0], "sender"));
    EXPECT_FALSE(found[0].text.ends_with("(one report)")) << found[0].text;
    // The summary is one more Change of the same kind, placed after those told, so a limit of 1
    // gives two entries.
    EXPECT_EQ("\u2026 and 1 more new sources for example.com (1 IP)", found[1].text);
    // With room for both, nothing is left to sum up and the second entry is the source itself.
    limits.most_per_kind = 2;
    const auto all = of_kind(find_changes(in, limits), ChangeKind::new_source);
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ("New source for example.com: Forged (1 IP), 1,000,000 messages, 100.0% DMARC pass, first seen "
              "2024-03-31 (one report)",
              all[1].text);
    EXPECT_EQ(1000000, figure<std::int64_t>(all[1], "messages"));  // the source's own figures stay whole
}

TEST(Changes, AtMostSoManyOfAKindAreTold) {
    // The default limit is 20. Exactly 20 sources need no summary line; 500 give 20 and a line for
    // 480; 23 over two domains give 20 and a line for 3 that names no domain, since it can't speak
    // for a single one.
    struct Case {
        const char* what;
        int sources;
        std::vector<std::string> domains;  // taken in turn
        std::string last;                  // the last change's text; empty: all told
    } cases[] = {
        {"exactly the most", 20, {"example.com"}, ""},
        {"one domain", 500, {"example.com"}, "\u2026 and 480 more new sources for example.com (480 IPs)"},
        {"several domains", 23, {"example.com", "example.org"}, "\u2026 and 3 more new sources (3 IPs)"},
    };
    for (const Case& k : cases) {
        ChangeInput in = input();
        for (int i = 0; i < k.sources; ++i) {
            // Spreads i over the last two octets so that each address is distinct and valid beyond
            // 255: 499 becomes 10.0.1.243.
            const std::string ip = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
            // The message counts fall by one each time, so the ranking has no ties and the source
            // with 1000 must come first.
            in.sources.push_back(source(ip, LAST, 1000 - i, 0, k.domains[i % k.domains.size()]));
            in.sender_of[ip] = "Sender " + std::to_string(i);  // one change each
        }
        // A change of another kind must still be told when new sources overflow, as the limit
        // applies to each kind separately.
        for (int i = 0; i < 3; ++i) in.reports.push_back(report("org", END - 100 * HOUR - i * DAY));  // one silent
        const auto found = find_changes(in);
        const auto news = of_kind(found, ChangeKind::new_source);
        EXPECT_EQ(1u, of_kind(found, ChangeKind::silent_reporter).size()) << k.what;
        if (k.last.empty()) {
            EXPECT_EQ(std::size_t(k.sources), news.size()) << k.what;
            continue;
        }
        ASSERT_EQ(21u, news.size()) << k.what;
        EXPECT_EQ(k.last, news.back().text) << k.what;
        EXPECT_EQ(k.sources - 20, figure<std::int64_t>(news.back(), "more")) << k.what;
        EXPECT_EQ(std::int64_t{1000}, figure<std::int64_t>(news.front(), "messages")) << k.what;  // largest first
    }
}

// Pins the kinds' names as text, so renaming one shows up here.
TEST(Changes, KindsInOrder) {
    EXPECT_EQ("new_source", kind_name(ChangeKind::new_source));
    EXPECT_EQ("pass_rate_down", kind_name(ChangeKind::pass_rate_down));
    EXPECT_EQ("silent_reporter", kind_name(ChangeKind::silent_reporter));
    EXPECT_EQ("policy_changed", kind_name(ChangeKind::policy_changed));
    EXPECT_EQ("dns_record_changed", kind_name(ChangeKind::dns_record_changed));
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

// Sets only DKIM alignment for a pass, which is enough for DMARC, since one aligned mechanism
// suffices. Records made from the same pointer belong to the same report.
ReportRecord record_of(const std::shared_ptr<const ReportMeta>& m, std::string_view ip, std::int64_t count,
                       bool pass) {
    ReportRecord r;
    r.report = m;
    r.source_ip = ip;
    r.count = count;
    r.dkim_aligned = pass;
    return r;
}

TEST(CollectFacts, ReportsAndPerDaySourcesOnceEach) {
    auto exact = std::make_shared<ReportMeta>();
    exact->published_domain = "example.com";
    exact->reporting_org = "google.com";
    exact->reporting_email = "noreply-dmarc-support@google.com";
    exact->begin_time = END - 3600;  // 2024-03-31 23:00
    exact->end_time = END;
    exact->sp = "reject";
    // Has only date strings, so its times must be derived from whole days.
    auto by_days = std::make_shared<ReportMeta>();  // stored before exact times were kept
    by_days->published_domain = "example.com";
    by_days->date_begin = "2024-03-30";
    by_days->date_end = "2024-03-30";
    // A report whose dates can't be read has no place in time. Neither it nor its 100 messages may
    // reach the facts.
    auto undated = std::make_shared<ReportMeta>();
    undated->date_begin = undated->date_end = "unknown";
    CollectedFacts facts;
    const std::vector<ReportRecord> first{record_of(exact, "192.0.2.1", 5, true), record_of(exact, "192.0.2.1", 3, false),
                                          record_of(exact, "192.0.2.2", 1, true)};
    const std::vector<ReportRecord> second{record_of(by_days, "192.0.2.1", 7, true),
                                           record_of(undated, "192.0.2.1", 100, true)};
    collect_facts(facts, first);
    // The second call adds to what the first left, and report indexes run on across calls: the
    // source from by_days points to report 1.
    collect_facts(facts, second);
    ASSERT_EQ(2u, facts.reports.size());
    EXPECT_EQ(END - 3600, facts.reports[0].begin);
    EXPECT_EQ("reject", facts.reports[0].policy.sp);
    // The single date becomes the full day 2024-03-30, from its first second to its last.
    EXPECT_EQ((LAST - 1) * DAY, facts.reports[1].begin);
    EXPECT_EQ((LAST - 1) * DAY + DAY - 1, facts.reports[1].end);
    ASSERT_EQ(3u, facts.sources.size());
    EXPECT_EQ(8, facts.sources[0].messages);
    EXPECT_EQ(5, facts.sources[0].pass);
    EXPECT_EQ(LAST, facts.sources[0].day);
    EXPECT_EQ("192.0.2.2", facts.sources[1].ip);
    EXPECT_EQ(LAST - 1, facts.sources[2].day);
    EXPECT_EQ(7, facts.sources[2].messages);
    // What caps one report's weight and tells its reporter apart.
    EXPECT_EQ(9, facts.reports[0].messages);
    EXPECT_EQ(6, facts.reports[0].pass);
    EXPECT_EQ("noreply-dmarc-support@google.com", facts.reports[0].email);
    EXPECT_EQ(7, facts.reports[1].messages);
    EXPECT_EQ(0, facts.sources[0].report);
    EXPECT_EQ(1, facts.sources[2].report);
}

}  // namespace
}  // namespace vk
