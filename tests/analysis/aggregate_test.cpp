/*
 * Checks how records add up to figures per IP, domain, organisation and day, partly against
 * numbers worked out by hand and partly by comparing two routes to one result. Records hold views,
 * so kept() puts texts and lists in static storage, and rec() builds on it and on report(). The
 * Aggregate tests use aggregate() in one go, or begin_aggregate, aggregate_more and
 * finish_aggregate in that order. The AggregateShapes tests feed grouped records through
 * aggregate_shape(); where they compare whole results they use dump_by_day(), because shapes keep
 * an IP's history per day and plain records keep it per record.
 */
#include "analysis/aggregate.h"

#include <gtest/gtest.h>

#include <sstream>

#include "ingest/load.h"
#include "ingest/parse.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <limits>
#include <string>
#include <vector>

namespace vk {
namespace {

using Strings = std::vector<std::string>;
using Views = std::vector<std::string_view>;

// A copy of `text` that outlives every record of the test program, as a report's store would for its records.
std::string_view kept(std::string_view text) {
    // Static, so a view stays valid after the string it was copied from, often a temporary, is
    // gone.
    static TextStore store;
    return keep_text(store, text);
}

// A list of DKIM results that outlives every record of the test program.
std::span<const DkimAuthResult> kept(std::vector<DkimAuthResult> list) {
    // A deque grows at its end without moving the elements it holds, so the spans returned earlier
    // keep pointing at live lists.
    static std::deque<std::vector<DkimAuthResult>> lists;
    return lists.emplace_back(std::move(list));
}

// Makes a one-day report: the same text serves as date, begin and end. Each call allocates a new
// one, so records built by rec() do not share metadata unless a record is copied.
std::shared_ptr<const ReportMeta> report(std::string date, std::string domain, std::string org = "unknown",
                                         std::string policy = "none") {
    auto m = std::make_shared<ReportMeta>();
    m->date = m->date_begin = m->date_end = std::move(date);
    m->published_domain = std::move(domain);
    m->reporting_org = std::move(org);
    m->policy = std::move(policy);
    return m;
}

// One record of `n` messages from `ip`, in a report of its own; a DMARC pass through DKIM alignment when `passed`.
ReportRecord rec(std::string_view ip, std::int64_t n, bool passed = true, std::string date = "2024-03-01",
                 std::string domain = "example.com") {
    ReportRecord r;
    r.report = report(std::move(date), std::move(domain));
    r.source_ip = kept(ip);
    r.count = n;
    r.dkim_aligned = passed;
    return r;
}

// The record moved to a report of its own that differs in the organisation or the policy.
void set_org(ReportRecord& r, std::string org) {
    // The record sees its report as const, so a changed field means a new report. Date, domain and
    // policy are carried over; the fields report() does not take go back to their defaults.
    r.report = report(r.report->date, r.report->published_domain, std::move(org), r.report->policy);
}
// Carries over the organisation as set_org carries over the policy, so the two can be called in
// either order.
void set_policy(ReportRecord& r, std::string policy) {
    r.report = report(r.report->date, r.report->published_domain, r.report->reporting_org, std::move(policy));
}

// Lists the keys in the map's own iteration order, so comparing the result checks the order as
// well as the content.
template <class Map>
Strings keys(const Map& m) {
    Strings out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
}

// The four counts 5, 7, 11 and 13 are chosen so that their sums tell which records were added. A
// message passes when SPF or DKIM aligns, which gives 5 + 11 = 16, while the reporter's own
// verdicts feed the separate spf_pass and dkim_pass figures.
TEST(Aggregate, PassComesFromRecomputedAlignmentNotTheReportersVerdicts) {
    std::vector<ReportRecord> records(4);
    records[0] = rec("1.1.1.1", 5, true);  // reporter says fail, DKIM aligns
    records[0].spf_policy = "fail";
    records[0].dkim_policy = "fail";
    records[1] = rec("1.1.1.1", 7, false);  // reporter says pass, nothing aligns
    records[1].spf_policy = "pass";
    records[1].dkim_policy = "pass";
    records[2] = rec("2.2.2.2", 11, false);  // SPF alignment alone passes
    records[2].spf_aligned = true;
    records[2].spf_policy = "Pass";  // not "pass": letter case counts
    records[3] = rec("2.2.2.2", 13, false);

    const AggregateResult agg = aggregate(records);
    const Totals& t = agg.totals;
    EXPECT_EQ(36, t.messages);
    EXPECT_EQ(16, t.pass);
    EXPECT_EQ(20, t.fail);
    // Just the record of 7 counts: the 11 messages marked "Pass" fall under spf_fail because the
    // comparison is exact, yet they still pass through their alignment.
    EXPECT_EQ(7, t.spf_pass);
    EXPECT_EQ(29, t.spf_fail);
    EXPECT_EQ(11, t.spf_aligned);
    EXPECT_EQ(7, t.dkim_pass);
    EXPECT_EQ(29, t.dkim_fail);
    EXPECT_EQ(5, t.dkim_aligned);

    // This IP has the first two records: 5 + 7 = 12 messages, 5 of them passing. The 7 under
    // spf_pass and dkim_pass come from the record that aligned with nothing.
    const IpStats& a = agg.by_ip.at("1.1.1.1");
    EXPECT_EQ(
        (std::vector<std::int64_t>{12, 5, 7, 7, 0, 7, 5}),
        (std::vector<std::int64_t>{a.count, a.pass, a.fail, a.spf_pass, a.spf_aligned, a.dkim_pass, a.dkim_aligned}));
    // All four records share the default domain, so its figures equal the totals.
    const DomainStats& d = agg.by_domain.at("example.com");
    EXPECT_EQ((std::vector<std::int64_t>{36, 16, 20, 7, 29, 7, 29}),
              (std::vector<std::int64_t>{d.count, d.pass, d.fail, d.spf_pass, d.spf_fail, d.dkim_pass, d.dkim_fail}));
    const DayCounts& day = agg.timeline.at("2024-03-01");
    EXPECT_EQ(36, day.total);
    EXPECT_EQ(16, day.pass);
    EXPECT_EQ(20, day.fail);
}

// A record of no messages must still register its IP, domain, organisation and day, so the maps
// and lists show it while the sums stay at zero.
TEST(Aggregate, ZeroCountRecordLeavesItsTracesButNoSums) {
    ReportRecord r = rec("9.9.9.9", 0, false, "2024-05-05", "zero.example");
    set_org(r, "Org Z");
    r.envelope_from = "bounce.zero.example";
    r.header_from = "zero.example";
    r.disposition = "reject";
    r.dkim_details = kept({DkimAuthResult{"zero.example", "s1", "fail"}});
    const AggregateResult agg = aggregate(std::vector<ReportRecord>{r});

    EXPECT_EQ(0, agg.totals.messages);
    const IpStats& ip = agg.by_ip.at("9.9.9.9");
    EXPECT_EQ(0, ip.count);
    EXPECT_EQ(Views{"2024-05-05"}, ip.dates);
    EXPECT_EQ(Views{"Org Z"}, ip.orgs);
    EXPECT_EQ(Views{"zero.example"}, ip.domains);
    EXPECT_EQ(Views{"bounce.zero.example"}, ip.envelope_froms);
    EXPECT_EQ(Views{"zero.example"}, ip.header_froms);
    EXPECT_EQ(Views{"s1"}, ip.dkim_selectors);
    EXPECT_EQ(Strings{"reject"}, keys(ip.dispositions));
    // The disposition has an entry of value 0, which differs from having no entry: at() would
    // throw for a missing key.
    EXPECT_EQ(0, ip.dispositions.at("reject"));
    ASSERT_EQ(1u, ip.history.size());
    EXPECT_EQ(0, ip.history[0].count + ip.history[0].pass + ip.history[0].fail);
    // Zero failures out of zero messages must not count as "all failing" or "more than half
    // failing".
    EXPECT_TRUE(ip.flags.empty());
    EXPECT_EQ(1u, agg.by_domain.count("zero.example"));
    EXPECT_EQ(1u, agg.by_org.count("Org Z"));
    EXPECT_EQ(1u, agg.timeline.count("2024-05-05"));
}

// Pins each limit from both sides. A flag needs more than half failing, more than 10 messages that
// all fail, more than 100 messages on one day, or more than 3 domains. The expected lists also fix
// the order of the flags.
TEST(Aggregate, FlagBoundaries) {
    struct Case {
        const char* what;
        std::vector<ReportRecord> records;
        Strings want;
    };
    // Some cases traced: 11 failing of 20 is over half, while 10 of 20 is not. 60 + 41 = 101 is a
    // spike on one day but not over two, so the limit applies to the sum per day and not to a
    // single record. In "all four", 50 + 50 + 1 + 1 = 102 messages fail on one day across four
    // domains.
    const std::vector<Case> cases = {
        {"half failing", {rec("ip", 10, false), rec("ip", 10, true)}, {}},
        {"more than half failing", {rec("ip", 11, false), rec("ip", 9, true)}, {"high-fail"}},
        {"11 all failing", {rec("ip", 11, false)}, {"high-fail", "total-fail"}},
        {"10 all failing", {rec("ip", 10, false)}, {"high-fail"}},
        {"100 on one day", {rec("ip", 100)}, {}},
        {"101 on one day", {rec("ip", 60), rec("ip", 41)}, {"single-day-spike"}},
        {"101 over two days", {rec("ip", 60, true, "2024-03-01"), rec("ip", 41, true, "2024-03-02")}, {}},
        {"101 on the day unknown", {rec("ip", 101, true, "unknown")}, {"single-day-spike"}},
        {"3 domains",
         {rec("ip", 1, true, "2024-03-01", "a.example"), rec("ip", 1, true, "2024-03-02", "b.example"),
          rec("ip", 1, true, "2024-03-01", "c.example")},
         {}},
        {"4 domains",
         {rec("ip", 1, true, "2024-03-01", "a.example"), rec("ip", 1, true, "2024-03-02", "b.example"),
          rec("ip", 1, true, "2024-03-01", "c.example"), rec("ip", 1, true, "2024-03-01", "d.example")},
         {"multi-domain"}},
        {"all four",
         {rec("ip", 50, false, "2024-03-01", "a.example"), rec("ip", 50, false, "2024-03-01", "b.example"),
          rec("ip", 1, false, "2024-03-01", "c.example"), rec("ip", 1, false, "2024-03-01", "d.example")},
         {"high-fail", "single-day-spike", "multi-domain", "total-fail"}},
        {"only zero counts", {rec("ip", 0, false)}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, aggregate(c.records).by_ip.at("ip").flags) << c.what;
}

// The maps by IP, domain and organisation keep the order in which keys were first met, but the
// timeline is sorted. The input days run 2024-03-02, unknown, 2024-03-01 so that the two orders
// differ.
TEST(Aggregate, MapsKeepFirstOccurrenceAndTimelineSortsByDay) {
    std::vector<ReportRecord> records = {
        rec("3.3.3.3", 1, true, "2024-03-02", "b.example"), rec("1.1.1.1", 1, true, "unknown", "a.example"),
        rec("3.3.3.3", 1, true, "2024-03-01", "c.example"), rec("2.2.2.2", 1, true, "2024-03-02", "a.example")};
    set_org(records[0], "Zeta");
    set_org(records[1], "Alpha");
    set_org(records[2], "Zeta");
    set_org(records[3], "Mid");
    records[0].disposition = "none";
    records[2].disposition = "quarantine";
    records[2].count = 2;
    records.push_back(rec("3.3.3.3", 4, true, "2024-03-01", "b.example"));
    records.back().disposition = "none";
    set_org(records.back(), "Alpha");

    const AggregateResult agg = aggregate(records);
    EXPECT_EQ((Strings{"3.3.3.3", "1.1.1.1", "2.2.2.2"}), keys(agg.by_ip));
    EXPECT_EQ((Strings{"b.example", "a.example", "c.example"}), keys(agg.by_domain));
    EXPECT_EQ((Strings{"Zeta", "Alpha", "Mid"}), keys(agg.by_org));
    // "unknown" comes last because letters sort after digits.
    EXPECT_EQ((Strings{"2024-03-01", "2024-03-02", "unknown"}), keys(agg.timeline));

    const IpStats& ip = agg.by_ip.at("3.3.3.3");
    EXPECT_EQ((Strings{"none", "quarantine"}), keys(ip.dispositions));
    // The first and the last record add up: 1 + 4 = 5.
    EXPECT_EQ(5, ip.dispositions.at("none"));
    EXPECT_EQ(2, ip.dispositions.at("quarantine"));
    // History from plain records has one entry per record, so the two records of 2024-03-01 stay
    // apart, the first of them with its 2 messages. Figures from shapes merge them instead.
    ASSERT_EQ(3u, ip.history.size());
    EXPECT_EQ("2024-03-02", ip.history[0].date);
    EXPECT_EQ("2024-03-01", ip.history[1].date);
    EXPECT_EQ(2, ip.history[1].count);

    // An empty disposition, with or without a place of its own, is a disposition like the others.
    std::vector<ReportRecord> empty = {rec("4.4.4.4", 1), rec("4.4.4.4", 3), rec("4.4.4.4", 2)};
    // A default view has a null data pointer and "" does not. Both must land under one key, which
    // is why 3 + 2 = 5 is expected there, while the untouched first record stays under "none".
    empty[1].disposition = std::string_view();
    empty[2].disposition = "";
    const AggregateResult with_empty = aggregate(empty);
    const IpStats& four = with_empty.by_ip.at("4.4.4.4");
    EXPECT_EQ((Strings{"none", ""}), keys(four.dispositions));
    EXPECT_EQ(1, four.dispositions.at("none"));
    EXPECT_EQ(5, four.dispositions.at(""));
}

TEST(Aggregate, DistinctListsAreSortedByCodePointPerIp) {
    // Two IPs interleave and share texts; each keeps only its own values.
    auto with = [](std::string ip, std::string env, std::string hdr, std::vector<std::string> selectors) {
        // The parameters end with this call, so each text goes through kept() before the record
        // views it.
        ReportRecord r = rec(ip, 1);
        r.envelope_from = kept(env);
        r.header_from = kept(hdr);
        std::vector<DkimAuthResult> dkim;
        for (auto& s : selectors) dkim.push_back(DkimAuthResult{"d", kept(s), "fail"});
        r.dkim_details = kept(std::move(dkim));
        return r;
    };
    const std::vector<ReportRecord> records = {
        with("A", "b.example", "", {"s2", "", "s1"}), with("B", "\u00e9.example", "x.example", {"s1"}),
        with("A", "B.example", "x.example", {"s1"}),  with("A", "b.example", "", {}),
        with("B", "a.example", "x.example", {}),      with("A", "\u00e9.example", "", {"S9"}),
    };
    const AggregateResult agg = aggregate(records);
    const IpStats& a = agg.by_ip.at("A");
    const IpStats& b = agg.by_ip.at("B");
    EXPECT_EQ((Views{"B.example", "b.example", "\u00e9.example"}), a.envelope_froms);
    // A's other records have an empty header_from, and one has an empty selector; empty texts do
    // not enter the lists.
    EXPECT_EQ((Views{"x.example"}), a.header_froms);
    EXPECT_EQ((Views{"S9", "s1", "s2"}), a.dkim_selectors);
    EXPECT_EQ((Views{"a.example", "\u00e9.example"}), b.envelope_froms);
    EXPECT_EQ((Views{"x.example"}), b.header_froms);
    EXPECT_EQ((Views{"s1"}), b.dkim_selectors);
}

TEST(Aggregate, LongDistinctListsStayDistinct) {
    // An IP with many distinct values (past the length up to which lists are scanned), each seen twice.
    std::vector<ReportRecord> records;
    Views want_a;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 40; ++i) {
            // 17 and 40 share no factor, so i from 0 to 39 reaches each number from 0 to 39 once,
            // in the order 0, 17, 34, 11 and so on.
            const int day = (i * 17) % 40;  // out of order
            // Numbers such as 39 make no real date; the lists compare days as text, so two digits
            // of equal width are all the test needs.
            std::string date = "2024-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day);
            records.push_back(rec("A", 1, true, date));
            if (round == 0) want_a.push_back(kept(date));
            // For i of 0, 10, 20 and 30 the formula gives the days 0, 10, 20 and 30, so B keeps a
            // short list while A's grows long.
            if (i % 10 == 0) records.push_back(rec("B", 1, true, date));
        }
    std::sort(want_a.begin(), want_a.end());
    const AggregateResult agg = aggregate(records);
    EXPECT_EQ(want_a, agg.by_ip.at("A").dates);
    EXPECT_EQ((Views{"2024-01-00", "2024-01-10", "2024-01-20", "2024-01-30"}), agg.by_ip.at("B").dates);
    // Two rounds of 40 records: the dates are made distinct, the history is not.
    EXPECT_EQ(80u, agg.by_ip.at("A").history.size());
}

// The same two records in both orders give different policies, so neither the first one met nor
// the stricter one decides.
TEST(Aggregate, DomainPolicyIsThatOfItsLastRecord) {
    ReportRecord first = rec("ip", 1);
    ReportRecord second = rec("ip", 1);
    set_policy(first, "none");
    set_policy(second, "reject");
    EXPECT_EQ("reject", aggregate(std::vector<ReportRecord>{first, second}).by_domain.at("example.com").policy);
    EXPECT_EQ("none", aggregate(std::vector<ReportRecord>{second, first}).by_domain.at("example.com").policy);
}

TEST(Aggregate, EmptyInputGivesZeroTotalsAndEmptyMaps) {
    const AggregateResult agg = aggregate({});
    EXPECT_EQ(0, agg.totals.messages);
    EXPECT_EQ(0, agg.totals.fail);
    EXPECT_TRUE(agg.by_ip.empty());
    EXPECT_TRUE(agg.by_domain.empty());
    EXPECT_TRUE(agg.by_org.empty());
    EXPECT_TRUE(agg.timeline.empty());
}

// Adding two of the largest 64-bit counts would overflow, which is undefined for signed numbers,
// so the sums must stop at the maximum. The flags have to hold at that limit too: fail equals
// count, so both failure flags still appear.
TEST(Aggregate, HostileCountsSaturateInsteadOfOverflowing) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const AggregateResult agg = aggregate(std::vector<ReportRecord>{rec("ip", max, false), rec("ip", max, false)});
    EXPECT_EQ(max, agg.totals.messages);
    EXPECT_EQ(max, agg.by_ip.at("ip").fail);
    EXPECT_EQ((Strings{"high-fail", "single-day-spike", "total-fail"}), agg.by_ip.at("ip").flags);
}

// Every figure, list and history entry of a result, in its order.
std::string dump(const AggregateResult& agg) {
    // One text for a whole result lets a single EXPECT_EQ compare two of them and show where they
    // part. The fail reasons and the fails per domain are not in it; dump_by_day adds those.
    std::ostringstream o;
    const Totals& t = agg.totals;
    o << t.messages << ' ' << t.pass << ' ' << t.fail << ' ' << t.spf_pass << ' ' << t.spf_fail << ' ' << t.spf_aligned
      << ' ' << t.dkim_pass << ' ' << t.dkim_fail << ' ' << t.dkim_aligned << '\n';
    // Name and brackets are written even for an empty list, so a value that moved from one list to
    // another changes the text.
    auto list = [&o](const char* name, const auto& items) {
        o << ' ' << name << '[';
        for (const auto& i : items) o << i << ';';
        o << ']';
    };
    for (const auto& [ip, s] : agg.by_ip) {
        o << ip << ' ' << s.count << ' ' << s.pass << ' ' << s.fail << ' ' << s.spf_pass << ' ' << s.spf_aligned << ' '
          << s.dkim_pass << ' ' << s.dkim_aligned;
        list("dates", s.dates);
        list("orgs", s.orgs);
        list("domains", s.domains);
        list("env", s.envelope_froms);
        list("hdr", s.header_froms);
        list("sel", s.dkim_selectors);
        list("flags", s.flags);
        for (const auto& [d, n] : s.dispositions) o << ' ' << d << '=' << n;
        for (const HistoryEntry& h : s.history) o << " h" << h.date << ',' << h.count << ',' << h.pass << ',' << h.fail;
        o << '\n';
    }
    for (const auto& [d, s] : agg.by_domain)
        o << d << ' ' << s.count << ' ' << s.pass << ' ' << s.fail << ' ' << s.spf_pass << ' ' << s.spf_fail << ' '
          << s.dkim_pass << ' ' << s.dkim_fail << ' ' << s.policy << '\n';
    for (const auto& [org, s] : agg.by_org) o << org << ' ' << s.count << ' ' << s.pass << ' ' << s.fail << '\n';
    for (const auto& [day, s] : agg.timeline) o << day << ' ' << s.total << ' ' << s.pass << ' ' << s.fail << '\n';
    return o.str();
}

// A parsed report of one organisation, policy and day, with records from `ips`.
std::vector<ReportRecord> parsed(const std::string& org, const std::string& policy, const std::string& begin,
                                 std::initializer_list<const char*> ips) {
    // The organisation goes into the envelope domain and the selector as well as the name, so a
    // text carried over from another report shows up in several lists. It is inserted as it is, so
    // it must hold no XML markup.
    std::string xml = "<feedback><report_metadata><org_name>" + org + "</org_name><date_range><begin>" + begin +
                      "</begin></date_range></report_metadata><policy_published><domain>example.com</domain><p>" +
                      policy + "</p></policy_published>";
    for (const char* ip : ips)
        xml += std::string("<record><row><source_ip>") + ip + "</source_ip><count>3</count><policy_evaluated>"
               "<disposition>none</disposition></policy_evaluated></row><identifiers><header_from>example.com"
               "</header_from><envelope_from>b." + org + ".example</envelope_from></identifiers><auth_results><dkim>"
               "<domain>example.com</domain><selector>s-" + org + "</selector><result>pass</result></dkim>"
               "</auth_results></record>";
    std::ostringstream out;
    return parse_xml(xml + "</feedback>", "r.xml", out);
}

// Feeds the same four reports twice: once file by file with each one destroyed before the next,
// once as a single list that stays alive. The first route must not depend on memory that is
// already gone.
TEST(Aggregate, FedFileByFileWhileEachFileIsFreedGivesTheWholeResult) {
    // Reports of the same shape, so a freed report's memory is likely to be handed to the next one: what was
    // resolved for one report must never be taken for another's.
    const std::vector<std::vector<ReportRecord> (*)()> files = {
        [] { return parsed("OrgA", "none", "1700000000", {"192.0.2.1", "192.0.2.2"}); },
        [] { return parsed("OrgB", "reject", "1700086400", {"192.0.2.2", "192.0.2.1"}); },
        [] { return parsed("OrgA", "quarantine", "1700000000", {"192.0.2.3", "192.0.2.1"}); },
        [] { return parsed("OrgC", "none", "1700172800", {"192.0.2.3"}); },
    };
    Aggregation state = begin_aggregate();
    std::vector<ReportRecord> all;
    for (auto make : files) {
        // Lives for one turn of the loop, so its reports are released before the next file is
        // made. The second make() below builds separate reports for `all`.
        std::vector<ReportRecord> file = make();
        aggregate_more(*state, file);
        for (const ReportRecord& r : make()) all.push_back(r);
    }
    // By now the streamed files are destroyed, so the texts in the result cannot be views into
    // them.
    const AggregateResult streamed = finish_aggregate(std::move(state));
    EXPECT_EQ(dump(aggregate(all)), dump(streamed));
    EXPECT_EQ((Strings{"OrgA", "OrgB", "OrgC"}), keys(streamed.by_org));
    // This IP occurs in the first three files, from OrgA, OrgB and OrgA again; OrgC reported
    // another address.
    EXPECT_EQ((Views{"OrgA", "OrgB"}), streamed.by_ip.at("192.0.2.1").orgs);
    EXPECT_EQ((Views{"s-OrgA", "s-OrgB"}), streamed.by_ip.at("192.0.2.1").dkim_selectors);
    // The last file says "none", after "reject" and "quarantine" in the two before it.
    EXPECT_EQ("none", streamed.by_domain.at("example.com").policy);
    // 1700000000 falls on 2023-11-14 in UTC, and the other two begins lie one and two times 86400
    // seconds later.
    EXPECT_EQ((Strings{"2023-11-14", "2023-11-15", "2023-11-16"}), keys(streamed.timeline));

    // The result's texts outlive every record and every copy of the result but the last.
    AggregateResult copy = streamed;
    all.clear();
    EXPECT_EQ(dump(streamed), dump(copy));
}


// The figures and the reasons behind them, with an IP's history summed per day in first-met order, which is how
// figures from shapes keep it.
std::string dump_by_day(const AggregateResult& agg) {
    // Works on a copy because the histories are rewritten before printing.
    AggregateResult copy = agg;
    std::ostringstream o;
    for (auto it = copy.by_ip.begin(); it != copy.by_ip.end(); ++it) {
        IpStats& s = it.value();
        std::vector<HistoryEntry> days;
        for (const HistoryEntry& h : s.history) {
            // A linear search that appends on a miss keeps the days in first-met order. Entries of
            // 2 on 03-02, 3 on 03-01 and 5 on 03-02 become 7 on 03-02, then 3 on 03-01.
            auto d = std::find_if(days.begin(), days.end(), [&h](const HistoryEntry& e) { return e.date == h.date; });
            if (d == days.end()) d = days.insert(days.end(), HistoryEntry{h.date, 0, 0, 0});
            d->count += h.count;
            d->pass += h.pass;
            d->fail += h.fail;
        }
        s.history = std::move(days);
        o << it->first;
        for (const auto& [line, n] : s.fail_reasons) o << " r" << line << '=' << n;
        for (const auto& [d, f] : s.domain_fails) o << " f" << d << '=' << f.fail << ',' << f.let_through;
        o << '\n';
    }
    // dump() reads the copy after its histories were replaced, so a result that was already per
    // day prints the same as one merged here.
    return dump(copy) + o.str();
}

// Groups records as an engine that groups would: one shape per distinct set of the fields the figures read, its
// messages summed, in the order of its first record, with the place of its last.
std::vector<RecordShape> shapes_of(const std::vector<ReportRecord>& records) {
    std::vector<RecordShape> shapes;
    std::map<std::string, std::size_t> at;
    std::uint64_t report = 0;
    const ReportMeta* last_report = nullptr;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const ReportRecord& r = records[i];
        // A change of pointer starts a new report, so the records of one report must be adjacent.
        // The number is raised before its first use, so reports count from 1.
        if (r.report.get() != last_report) {
            last_report = r.report.get();
            ++report;
        }
        const ReportMeta& m = *r.report;
        std::string key;
        // The zero byte after each field keeps "ab" + "c" apart from "a" + "bc". Further down, \1
        // parts the texts of one entry and \2 parts the lists, so an entry cannot pass from one
        // list to another unnoticed.
        for (std::string_view f : {std::string_view(m.reporting_org), std::string_view(m.published_domain),
                                   std::string_view(m.date), std::string_view(m.policy), std::string_view(m.aspf),
                                   std::string_view(m.adkim), r.source_ip, r.envelope_from, r.header_from,
                                   r.disposition, r.dkim_policy, r.spf_policy})
            key.append(f).push_back('\0');
        // Each flag is a single digit, so the two need no separator.
        key += std::to_string(r.spf_aligned) + std::to_string(r.dkim_aligned);
        for (const SpfAuthResult& a : r.spf_details) key.append(a.domain).append("\1").append(a.scope).append("\1").append(a.result).push_back('\0');
        key += '\2';
        for (const DkimAuthResult& a : r.dkim_details) key.append(a.domain).append("\1").append(a.selector).append("\1").append(a.result).push_back('\0');
        key += '\2';
        for (const PolicyOverride& o : r.overrides) key.append(o.type).append("\1").append(o.comment).push_back('\0');
        // `i` counts over the whole input and does not restart per report. Places still compare
        // correctly, since a later record of the same report has the higher number.
        const StoredPlace place{report, i};
        // The current size is the index the new shape will get; for a key already present, the
        // stored index stays and nothing is inserted.
        const auto [it, fresh] = at.try_emplace(std::move(key), shapes.size());
        if (fresh) {
            shapes.push_back(RecordShape{r, place});
            // The copied record brings its own count, which the sum below adds again; without the
            // reset the first record would count twice.
            shapes.back().record.count = 0;
        }
        RecordShape& shape = shapes[it->second];
        // Adds without overflow by first limiting the old sum to what still fits. With a maximum
        // of 10, a sum of 8 and a count of 4 this gives min(6, 8) + 4 = 10. It relies on counts of
        // zero or more.
        shape.record.count = std::min(std::numeric_limits<std::int64_t>::max() - r.count, shape.record.count) + r.count;
        // Overwritten for each member; as the records are walked in order, the latest one remains.
        shape.last = place;
    }
    return shapes;
}

// The counterpart of aggregate() for shapes. They are fed in the order given, which should be that
// of their first records, because the result's maps keep first-met order.
AggregateResult aggregate_shapes(const std::vector<RecordShape>& shapes) {
    Aggregation state = begin_aggregate();
    for (const RecordShape& shape : shapes) aggregate_shape(*state, shape);
    return finish_aggregate(std::move(state));
}

TEST(AggregateShapes, RealReportsGroupedGiveTheFiguresOfTheirRecords) {
    bool grouped = false;
    for (const std::filesystem::path& folder :
         {std::filesystem::path(VK_SOURCE_DIR) / "samples", std::filesystem::path(VK_CORPUS)}) {
        // A folder that does not exist is passed over, so the corpus is optional.
        if (!std::filesystem::is_directory(folder)) continue;
        SCOPED_TRACE(folder.string());
        std::ostringstream lines;
        const LoadResult loaded = load_folder(folder, std::nullopt, lines);
        ASSERT_FALSE(loaded.records.empty());
        const std::vector<RecordShape> shapes = shapes_of(loaded.records);
        // Fewer shapes than records means that at least two records were merged; one such folder
        // is enough.
        grouped = grouped || shapes.size() < loaded.records.size();
        // Compared per day because shapes have already summed an IP's history by day, while the
        // records' result still has an entry for each record.
        EXPECT_EQ(dump_by_day(aggregate(loaded.records)), dump_by_day(aggregate_shapes(shapes)));
    }
    // Some records share a shape, so the grouping is exercised and not only the feeding.
    if (std::filesystem::is_directory(VK_CORPUS)) {
        // Demanded just when the corpus is there, so a run on the samples alone does not have to
        // contain records of equal shape.
        EXPECT_TRUE(grouped);
    }
}

TEST(AggregateShapes, TheLatestRecordLeavesItsDomainsPolicyWhateverTheShapesOrder) {
    // Shapes come in the order of their first records; the policy is that of the shape whose last record is latest.
    struct Case {
        StoredPlace none_last, reject_last;
        const char* policy;
    };
    // The report number decides first and the record number breaks ties: {2, 0} is later than {1,
    // 9}, and {2, 6} later than {2, 5}.
    for (const Case& c : {Case{{1, 9}, {2, 0}, "reject"}, Case{{3, 0}, {2, 5}, "none"}, Case{{2, 6}, {2, 5}, "none"},
                          Case{{2, 4}, {2, 5}, "reject"}}) {
        ReportRecord none = rec("192.0.2.1", 1), reject = rec("192.0.2.2", 1);
        set_policy(none, "none");
        set_policy(reject, "reject");
        // `none` was met first in every case.
        const AggregateResult agg = aggregate_shapes({RecordShape{none, c.none_last}, RecordShape{reject, c.reject_last}});
        EXPECT_EQ(c.policy, agg.by_domain.at("example.com").policy);
    }
}

// The first and third shapes share a day and the second lies between them, so the merge has to
// find an earlier entry and not just compare with the one before.
TEST(AggregateShapes, AnIpsHistoryHasOneEntryPerDayInFirstMetOrder) {
    ReportRecord a = rec("192.0.2.1", 2, true, "2024-03-02"), b = rec("192.0.2.1", 3, false, "2024-03-01"),
                 c = rec("192.0.2.1", 5, false, "2024-03-02");
    const AggregateResult agg = aggregate_shapes({RecordShape{a, {1, 0}}, RecordShape{b, {2, 0}}, RecordShape{c, {3, 0}}});
    const std::vector<HistoryEntry>& h = agg.by_ip.at("192.0.2.1").history;
    ASSERT_EQ(2u, h.size());
    EXPECT_EQ("2024-03-02", h[0].date);
    // 2 passing and 5 failing messages on 2024-03-02 make 7 in total. That day stays in front
    // although it is the later date, because it was met first.
    EXPECT_EQ((std::array<std::int64_t, 3>{7, 2, 5}), (std::array<std::int64_t, 3>{h[0].count, h[0].pass, h[0].fail}));
    EXPECT_EQ("2024-03-01", h[1].date);
    EXPECT_EQ(3, h[1].fail);
}

}  // namespace
}  // namespace vk
