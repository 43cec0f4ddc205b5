/*
 * Checks how the XML of an aggregate report becomes records, with its time stamps, defaults,
 * encodings, alignment and limits. A document goes through parse_xml in one call, or through
 * start_report, parse_piece for each slice and finish_report, and both ways must give the same
 * outcome. Failures come in two forms: malformed XML writes one line to the stream and yields no
 * records, while a bad count or an exceeded limit leaves as an exception. Tests of memory pass
 * start_report a claim on a ReadBudget, which must outlive the parse.
 */
#include "ingest/parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <sstream>

#include "common/dates.h"
#include "test_util.h"

namespace vk {
namespace {

// Turns a refused stamp into the word "absent", so that one column of the table can hold both
// dates and refusals.
std::string day(std::string_view ts) {
    const auto tp = normalise_ts(ts);
    if (!tp) return "absent";
    return day_text(*tp);
}

TEST(NormaliseTs, SecondsMillisecondsFractionsAndJunk) {
    // The size of the number decides its unit. 9999999999 is still seconds; 10000000000 is
    // milliseconds, which makes 10,000,000 seconds or 115 whole days after 1 January 1970, hence
    // 26 April. The largest value accepted here, 253402300799000, is the last second of the year
    // 9999.
    const struct {
        const char* in;
        const char* want;
    } cases[] = {
        {"1700000000", "2023-11-14"},
        {"1700000000000", "2023-11-14"},  // milliseconds
        {"9999999999", "2286-11-20"},
        {"10000000000", "1970-04-26"},  // the first value read as milliseconds
        {" \t1700000000\n", "2023-11-14"},
        {"+1700000000", "2023-11-14"},
        {"0", "1970-01-01"},
        {"-0", "1970-01-01"},
        {"1339171200.0", "2012-06-08"},  // NetEase writes a fraction
        {"1339171200.999", "2012-06-08"},
        {"1700000000000.5", "2023-11-14"},
        {"253402300799000", "9999-12-31"},
        {"253402300800000", "absent"},  // after the year 9999
        {"99999999999999999999", "absent"},
        {"-1", "absent"},  // negative stamps are unreadable
        {"-86400", "absent"},
        {"", "absent"},
        {"abc", "absent"},
        {"1e9", "absent"},
        {"1339171200.", "absent"},
        {".5", "absent"},
        {"12 34", "absent"},
        {"1.2.3", "absent"},
        {"0x10", "absent"},
    };
    // The quotes around the input make blanks and the empty string visible in a failure message.
    for (const auto& c : cases) EXPECT_EQ(c.want, day(c.in)) << '"' << c.in << '"';
}

// The label is fixed to src.xml, which the expected error lines name. The printed text replaces
// what out_text held, so one string can serve several calls; it stays unchanged when the parse
// throws.
std::vector<ReportRecord> parse(std::string_view xml, std::string* out_text = nullptr) {
    std::ostringstream out;
    auto records = parse_xml(xml, "src.xml", out);
    if (out_text) *out_text = out.str();
    return records;
}

TEST(ParseXml, ReadsEveryField) {
    // The spf and dkim entries alternate, and the second dkim entry has nothing but a domain, so
    // this one document also shows how the lists are filled and which defaults apply.
    const std::string xml = R"(<?xml version="1.0"?>
<feedback>
  <report_metadata><org_name>google.com</org_name><email>noreply@google.com</email>
    <report_id>123</report_id><date_range><begin>1700000000</begin><end>1700172800</end></date_range>
  </report_metadata>
  <policy_published><domain>example.com</domain><adkim>s</adkim><aspf>r</aspf><p>quarantine</p><pct>50</pct>
  </policy_published>
  <record>
    <row><source_ip>2001:db8::1</source_ip><count>12</count>
      <policy_evaluated><disposition>quarantine</disposition><dkim>fail</dkim><spf>pass</spf></policy_evaluated>
    </row>
    <identifiers><header_from>mail.example.com</header_from><envelope_from>bounce.example.com</envelope_from></identifiers>
    <auth_results>
      <dkim><domain>example.com</domain><selector>s1</selector><result>pass</result></dkim>
      <spf><domain>bounce.example.com</domain><scope>mfrom</scope><result>pass</result></spf>
      <dkim><domain>other.net</domain></dkim>
      <spf><domain>helo.example.com</domain><scope>helo</scope><result>softfail</result></spf>
    </auth_results>
  </record>
</feedback>)";
    const auto recs = parse(xml);
    ASSERT_EQ(1u, recs.size());
    const ReportRecord& r = recs[0];
    EXPECT_EQ("src.xml", r.report->source_file);
    EXPECT_EQ("google.com", r.report->reporting_org);
    EXPECT_EQ("noreply@google.com", r.report->reporting_email);
    EXPECT_EQ("123", r.report->report_id);
    // The date of a report is the day it begins. The end stamp lies 172,800 seconds later, which
    // is two days, hence the 16th.
    EXPECT_EQ("2023-11-14", r.report->date);
    EXPECT_EQ("2023-11-14", r.report->date_begin);
    EXPECT_EQ("2023-11-16", r.report->date_end);
    EXPECT_EQ("example.com", r.report->published_domain);
    EXPECT_EQ("quarantine", r.report->policy);
    EXPECT_EQ("50", r.report->pct);
    EXPECT_EQ("s", r.report->adkim);
    EXPECT_EQ("r", r.report->aspf);
    EXPECT_EQ("mail.example.com", r.header_from);
    EXPECT_EQ("bounce.example.com", r.envelope_from);
    EXPECT_EQ("2001:db8::1", r.source_ip);
    EXPECT_EQ(12, r.count);
    EXPECT_EQ("quarantine", r.disposition);
    // This is the verdict from policy_evaluated. It stays "fail" although the first DKIM entry in
    // auth_results passed, so the two must not be mixed up.
    EXPECT_EQ("fail", r.dkim_policy);
    EXPECT_EQ("pass", r.spf_policy);
    EXPECT_TRUE(r.spf_aligned);    // relaxed: bounce.example.com ~ mail.example.com
    EXPECT_FALSE(r.dkim_aligned);  // strict: example.com != mail.example.com
    // Each list keeps the document order of its own kind, so the helo entry is index 1 although a
    // dkim entry stands between the two.
    ASSERT_EQ(2u, r.spf_details.size());
    EXPECT_EQ("helo.example.com", r.spf_details[1].domain);
    EXPECT_EQ("helo", r.spf_details[1].scope);
    EXPECT_EQ("softfail", r.spf_details[1].result);
    ASSERT_EQ(2u, r.dkim_details.size());
    EXPECT_EQ("s1", r.dkim_details[0].selector);
    EXPECT_EQ("other.net", r.dkim_details[1].domain);
    EXPECT_EQ("", r.dkim_details[1].selector);
    EXPECT_EQ("none", r.dkim_details[1].result);
}

TEST(ParseXml, DefaultsForMissingAndEmptyElements) {
    // The first record lacks the elements and the second has them empty. Both must give the same
    // values, so one loop checks the two.
    const auto recs = parse("<feedback><record><row/><auth_results><spf/></auth_results></record>"
                            "<record><row><source_ip/><count></count></row><identifiers><header_from/>"
                            "</identifiers></record></feedback>");
    ASSERT_EQ(2u, recs.size());
    for (const ReportRecord& r : recs) {
        EXPECT_EQ("unknown", r.report->reporting_org);
        EXPECT_EQ("", r.report->reporting_email);
        EXPECT_EQ("1970-01-01", r.report->date);  // no date_range reads as "0"
        EXPECT_EQ("1970-01-01", r.report->date_end);
        EXPECT_EQ("unknown", r.report->published_domain);
        EXPECT_EQ("none", r.report->policy);
        EXPECT_EQ("100", r.report->pct);
        EXPECT_EQ("r", r.report->adkim);
        EXPECT_EQ("unknown", r.header_from);  // falls back to the published domain
        EXPECT_EQ("", r.envelope_from);
        EXPECT_EQ("unknown", r.source_ip);
        EXPECT_EQ(0, r.count);
        EXPECT_EQ("none", r.disposition);
        EXPECT_FALSE(r.spf_aligned);
    }
    // An empty <spf/> still makes an entry, filled with defaults. Absence of the element would
    // leave the list empty.
    ASSERT_EQ(1u, recs[0].spf_details.size());
    EXPECT_EQ("mfrom", recs[0].spf_details[0].scope);
    EXPECT_EQ("none", recs[0].spf_details[0].result);
}

TEST(ParseXml, FirstElementAlongThePathAndOwnText) {
    // The levels are not searched alike. A second date_range is still looked into for the begin
    // that the first one lacks, while a second report_metadata and a second row are ignored.
    const auto recs = parse(R"(<r>
  <report_metadata><org_name>First<b>bold</b>after</org_name><org_name>Second</org_name>
    <date_range><end>1700000000</end></date_range><date_range><begin>1700000000</begin></date_range>
  </report_metadata>
  <report_metadata><org_name>Other</org_name><email>x@y</email></report_metadata>
  <policy_published><domain></domain><domain>ignored.com</domain><p> reject</p></policy_published>
  <record><row><count>1</count></row><row><count>2</count><source_ip>ignored</source_ip></row>
    <identifiers><header_from>A&amp;B<![CDATA[<c>]]></header_from></identifiers></record>
  <record><identifiers><header_from>no row</header_from></identifiers></record>
</r>)");
    ASSERT_EQ(1u, recs.size());  // the record without <row> is passed over
    const ReportRecord& r = recs[0];
    EXPECT_EQ("First", r.report->reporting_org);   // own text stops at the first child
    EXPECT_EQ("", r.report->reporting_email);      // only the first report_metadata counts
    EXPECT_EQ("2023-11-14", r.report->date);       // begin found in the second date_range
    EXPECT_EQ("unknown", r.report->published_domain);  // the first <domain> is empty: default, not the next one
    EXPECT_EQ(" reject", r.report->policy);        // values are not trimmed
    EXPECT_EQ(1, r.count);
    EXPECT_EQ("unknown", r.source_ip);     // only the first row is read
    EXPECT_EQ("A&B<c>", r.header_from);
}

TEST(ParseXml, RecordsUnderFeedbackOnlyWhenTheRootHasNone) {
    // The root here is not the report itself, so the records are found one level further down, and
    // those of both <feedback> elements are joined in document order.
    const std::string wrapped =
        "<wrapper><feedback><report_metadata><org_name>Inner</org_name></report_metadata>" +
        testing::record_xml("192.0.2.1", "1") + "</feedback><feedback>" + testing::record_xml("192.0.2.2", "2") +
        "</feedback></wrapper>";
    auto recs = parse(wrapped);
    ASSERT_EQ(2u, recs.size());
    EXPECT_EQ("192.0.2.1", recs[0].source_ip);
    EXPECT_EQ("192.0.2.2", recs[1].source_ip);
    EXPECT_EQ("unknown", recs[0].report->reporting_org);  // metadata is read from the root's own children only
    EXPECT_EQ("1970-01-01", recs[0].report->date);

    // A direct record, even one without a row, hides the feedback/record path.
    recs = parse("<w><feedback>" + testing::record_xml("192.0.2.3", "1.5") + "</feedback><record/></w>");
    // The hidden record has the count 1.5, which would fail a report that uses it. No exception
    // may come from a record that is dropped.
    EXPECT_TRUE(recs.empty());
    // The direct record comes after the one under <feedback> and still wins, so the choice cannot
    // be settled when the first record is met.
    recs = parse("<w><feedback>" + testing::record_xml("192.0.2.3", "3") + "</feedback>" +
                 testing::record_xml("192.0.2.4", "4") + "</w>");
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ("192.0.2.4", recs[0].source_ip);
}

TEST(ParseXml, Counts) {
    // A count below zero reads as 0 and is tallied for the loader's warning; "-0" is not below zero.
    const struct {
        // Blanks around a number and leading zeros are accepted, and the largest 64-bit value is
        // kept exactly.
        const char* text;
        std::int64_t want;
        std::size_t negative;
    } good[] = {
        {"", 0, 0},     {" 12 ", 12, 0}, {"\n7\t", 7, 0},  {"+5", 5, 0},  {"-3", 0, 1},
        {" -500 ", 0, 1}, {"-0", 0, 0},    {"0012", 12, 0}, {"9223372036854775807", INT64_MAX, 0},
        {"-9223372036854775808", 0, 1},
    };
    for (const auto& c : good) {
        std::ostringstream out;
        std::size_t negative = 0;
        // The tally is handed in by address and rises by one for a negative count, while the
        // record itself is kept with 0.
        const auto recs = parse_xml(testing::report_xml(testing::record_xml("ip", c.text)), "src.xml", out, &negative);
        ASSERT_EQ(1u, recs.size()) << c.text;
        EXPECT_EQ(c.want, recs[0].count) << '"' << c.text << '"';
        EXPECT_EQ(c.negative, negative) << '"' << c.text << '"';
        EXPECT_EQ("", out.str()) << "the loader writes the warning, once per file";
    }
    // The tally adds up over documents and counts only the records kept.
    std::size_t negative = 1;
    std::ostringstream out;
    parse_xml("<w><feedback>" + testing::record_xml("a", "-1") + "</feedback>" + testing::record_xml("b", "-2") +
                  testing::record_xml("c", "2") + testing::record_xml("d", "-4") + "</w>",
              "src.xml", out, &negative);
    // The tally began at 1, and b and d add two. The record a stands under <feedback> and is
    // hidden by the direct records, so its -1 is not counted: 1 + 2 = 3.
    EXPECT_EQ(3u, negative);
    // Two blanks are an error although an empty count reads as 0. The value one above the largest
    // 64-bit integer is told apart from text that is no integer at all.
    const struct {
        const char* text;
        const char* message;
    } bad[] = {
        {"1.5", "count is not an integer: '1.5'"},
        {"  ", "count is not an integer: '  '"},
        {"1e3", "count is not an integer: '1e3'"},
        {"1_000", "count is not an integer: '1_000'"},
        {"9223372036854775808", "count out of range: '9223372036854775808'"},
        {"99999999999999999999999", "count out of range: '99999999999999999999999'"},
    };
    for (const auto& c : bad) {
        // The bad count is in the second record: the whole document fails.
        const std::string xml =
            testing::report_xml(testing::record_xml("ip1", "1") + testing::record_xml("ip2", c.text));
        // Caught by hand and not with EXPECT_THROW, because the wording of the message is checked
        // as well.
        try {
            parse(xml);
            ADD_FAILURE() << "no failure for " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(c.message, e.what());
        }
    }
}

TEST(ParseXml, MalformedDocumentWinsOverABadCount) {
    std::string out;
    // The bad count stands before the broken tag, yet the XML error is what gets reported. The
    // failure of a count must therefore wait until the rest of the document has been read.
    const auto recs = parse("<feedback>" + testing::record_xml("ip", "1.5") + "<oops></feedback>", &out);
    EXPECT_TRUE(recs.empty());
    EXPECT_EQ("    \u2717 XML parse error (src.xml): mismatched tag: line 1, column 89\n", out);
}

TEST(ParseXml, ParseErrorLines) {
    // Lines count from 1 and columns from 0. In the second line of the third case, "<b></a>",
    // column 5 is the name inside the end tag. The escape character in that label is printed as
    // "?", so a member name cannot send control sequences to a terminal.
    const struct {
        std::string xml;
        std::string label;
        std::string line;
    } cases[] = {
        {"", "e.xml", "    \u2717 XML parse error (e.xml): no element found: line 1, column 0\n"},
        {"<a>", "", "    \u2717 XML parse error (): no element found: line 1, column 3\n"},
        {"<a>\n<b></a>", "x.zip::in\x1b[2J.xml",
         "    \u2717 XML parse error (x.zip::in?[2J.xml): mismatched tag: line 2, column 5\n"},
        {"<a/>junk", "j", "    \u2717 XML parse error (j): junk after document element: line 1, column 4\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        EXPECT_TRUE(parse_xml(c.xml, c.label, out).empty());
        EXPECT_EQ(c.line, out.str());
    }
}

TEST(ParseXml, NamespacedReportsAreRead) {
    for (const char* name : {"namespaced.xml", "prefixed.xml"}) {
        std::string out;
        // The elements of both fixtures carry a namespace, one by default and one by prefix, and
        // are looked up by their local names.
        const auto recs = parse(testing::read_bytes(testing::fixture(name)), &out);
        EXPECT_EQ("", out);
        ASSERT_FALSE(recs.empty()) << name;
        EXPECT_EQ("2023-11-14", recs[0].report->date);
    }
    // Prefixes are stripped, not resolved: one that no declaration binds still names the element.
    EXPECT_EQ(1u, parse("<d:feedback><d:record><d:row/></d:record></d:feedback>").size());

    const auto recs = parse(testing::read_bytes(testing::fixture("namespaced.xml")));
    // Alignment is checked too, since it needs the policy, the identifiers and the results to have
    // been found under the namespace.
    ASSERT_EQ(2u, recs.size());
    EXPECT_EQ("Example Org", recs[0].report->reporting_org);
    EXPECT_EQ(4, recs[1].count);
    EXPECT_TRUE(recs[1].spf_aligned);
    EXPECT_TRUE(recs[1].dkim_aligned);
}

TEST(ParseXml, OverrideReasonsOfTheFirstPolicyEvaluated) {
    struct Case {
        // The expected list is empty where no reason counts. Otherwise it holds the pairs in
        // document order.
        const char* xml;
        std::vector<std::pair<std::string, std::string>> overrides;  // (type, comment)
    };
    // In the second case a missing type or comment becomes an empty string and does not drop the
    // reason. The first <type> of a reason counts, one nested in another element does not, and the
    // reason in the second policy_evaluated is ignored.
    const std::vector<Case> cases = {
        {"<feedback><record><row><policy_evaluated><disposition>none</disposition></policy_evaluated></row></record>"
         "</feedback>",
         {}},
        {"<feedback><record><row><policy_evaluated><disposition>none</disposition>"
         "<reason><type>forwarded</type><comment>arc=pass</comment></reason>"
         "<reason><type>mailing_list</type></reason><reason><comment>no type</comment><type></type></reason>"
         "<reason><type>local_policy</type><type>second</type><extra><type>nested</type></extra></reason>"
         "</policy_evaluated><policy_evaluated><reason><type>other</type></reason></policy_evaluated></row>"
         "</record></feedback>",
         {{"forwarded", "arc=pass"}, {"mailing_list", ""}, {"", "no type"}, {"local_policy", ""}}},
        // Namespaced (prefixed and default) reports carry them too.
        {"<d:feedback xmlns:d=\"urn:ietf:params:xml:ns:dmarc-2.0\"><d:record><d:row><d:policy_evaluated>"
         "<d:reason><d:type>sampled_out</d:type><d:comment>pct=50</d:comment></d:reason>"
         "</d:policy_evaluated></d:row></d:record></d:feedback>",
         {{"sampled_out", "pct=50"}}},
        {"<feedback xmlns=\"urn:ietf:params:xml:ns:dmarc-2.0\"><record><row><policy_evaluated>"
         "<reason><type>trusted_forwarder</type></reason></policy_evaluated></row></record></feedback>",
         {{"trusted_forwarder", ""}}},
        // A <reason> outside policy_evaluated is not one.
        {"<feedback><record><row><reason><type>forwarded</type></reason></row></record></feedback>", {}},
    };
    for (const Case& c : cases) {
        const auto recs = parse(c.xml);
        ASSERT_EQ(1u, recs.size()) << c.xml;
        std::vector<std::pair<std::string, std::string>> got;
        // Copied into pairs of strings so that the whole list can be compared at once and printed
        // when it differs.
        for (const PolicyOverride& o : recs[0].overrides) got.emplace_back(o.type, o.comment);
        EXPECT_EQ(c.overrides, got) << c.xml;
    }
    // The next record starts with none of the previous record's reasons.
    const auto two = parse("<feedback><record><row><policy_evaluated><reason><type>forwarded</type></reason>"
                           "</policy_evaluated></row></record><record><row/></record></feedback>");
    // Two records in one document show that the list is cleared between them.
    ASSERT_EQ(2u, two.size());
    EXPECT_EQ(1u, two[0].overrides.size());
    EXPECT_TRUE(two[1].overrides.empty());
}

TEST(ParseXml, DeclaredEncodings) {
    std::string out;
    // The curly quotes and the euro sign lie in the range 0x80 to 0x9F, where windows-1252 differs
    // from ISO-8859-1. Decoding the fixture as Latin-1 would fail here, although the "ü" would
    // still come out right.
    auto recs = parse(testing::read_bytes(testing::fixture("windows1252.xml")), &out);
    EXPECT_EQ("", out);
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ("B\u00fcro \u201cPost\u201d \u20ac", recs[0].report->reporting_org);

    // Latin-1 under a name expat does not know itself.
    recs = parse("<?xml version='1.0' encoding='latin1'?><f><report_metadata><org_name>\xE9</org_name>"
                 "</report_metadata><record><row/></record></f>");
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ("\u00e9", recs[0].report->reporting_org);

    // A multi-byte encoding, long enough to be transcoded in several pieces: "日本" is 93 fa 96 7b.
    const std::string filler(300000, ' ');
    // Blanks on both sides put the name far from the start and the end, so the text is checked in
    // the middle of a long input.
    recs = parse("<?xml version='1.0' encoding='Shift_JIS'?><f>" + filler +
                 "<report_metadata><org_name>\x93\xfa\x96\x7b</org_name></report_metadata>" + filler +
                 "<record><row/></record></f>");
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ("\u65e5\u672c", recs[0].report->reporting_org);
    // A lead byte cut off by the end of the document.
    recs = parse("<?xml version='1.0' encoding='Shift_JIS'?><f/>\x93", &out);
    EXPECT_TRUE(recs.empty());
    // The declaration takes 42 characters and <f/> another four, so column 46 is the lead byte
    // left alone at the end.
    EXPECT_EQ("    \u2717 XML parse error (src.xml): not well-formed (invalid token): line 1, column 46\n", out);

    recs = parse(testing::read_bytes(testing::fixture("windows1252_bad_byte.xml")), &out);
    EXPECT_TRUE(recs.empty());
    // A byte that cannot be decoded fails the report at its place and is not replaced by a
    // substitute character.
    EXPECT_EQ("    \u2717 XML parse error (src.xml): not well-formed (invalid token): line 3, column 36\n", out);

    // The encoding is refused at the declaration, before any record is read.
    recs = parse(testing::read_bytes(testing::fixture("unknown_encoding.xml")), &out);
    EXPECT_TRUE(recs.empty());
    EXPECT_EQ("    \u2717 XML parse error (src.xml): unknown encoding: line 1, column 30\n", out);
}

/// Every field of the records and the lines parsing wrote, or the failure that left the parse.
std::string outcome(const std::function<std::vector<ReportRecord>(std::ostream&)>& parse_doc) {
    // Flattens a parse into one string so that two ways of feeding a document can be compared with
    // a single check. A failure replaces the records, since the parse throws before the loop has
    // begun, and the printed lines follow in either case.
    std::ostringstream out;
    std::string text;
    try {
        for (const ReportRecord& r : parse_doc(out)) {
            const ReportMeta& m = *r.report;
            // The piece tests compare just what is joined here, so a new field has to be added to
            // this list to be covered by them.
            text += m.source_file + "|" + m.reporting_org + "|" + m.report_id + "|" + m.date + "|" + m.date_end + "|" +
                    m.published_domain + "|" + m.policy + "|" + m.adkim + "|" + std::string(r.header_from) + "|" +
                    std::string(r.envelope_from) + "|" + std::string(r.source_ip) + "|" + std::to_string(r.count) +
                    "|" + std::string(r.disposition) + "|" + std::string(r.spf_policy) + "|" +
                    std::to_string(r.spf_aligned) + std::to_string(r.dkim_aligned);
            for (const auto& a : r.spf_details) text += "|spf " + std::string(a.domain) + " " + std::string(a.result);
            for (const auto& a : r.dkim_details) text += "|dkim " + std::string(a.domain) + " " + std::string(a.selector);
            for (const auto& o : r.overrides) text += "|reason " + std::string(o.type);
            text += "\n";
        }
    } catch (const std::exception& e) {
        // The marker keeps an exception apart from a printed error line with similar words.
        text += std::string("failure: ") + e.what();
    }
    return text + out.str();
}

// A document fed in pieces, wherever they are cut (inside a tag, an entity, a multi-byte character, the XML
// declaration), gives exactly what the whole document gives.
TEST(ParseXml, PiecesGiveWhatTheWholeGives) {
    // Longer than two of the piece sizes used below, 7 and 1,000, so that some pieces hold nothing
    // but blanks and the name in the middle is reached after several calls.
    const std::string filler(3000, ' ');
    // Good and failing documents are mixed on purpose: a bad byte, an unknown encoding, a cut-off
    // character, a bad count, mismatched tags and an empty input must all end the same way in
    // pieces as they do whole.
    const std::vector<std::string> docs = {
        testing::read_bytes(testing::fixture("windows1252.xml")),
        testing::read_bytes(testing::fixture("windows1252_bad_byte.xml")),
        testing::read_bytes(testing::fixture("unknown_encoding.xml")),
        "<?xml version='1.0' encoding='Shift_JIS'?><f>" + filler +
            "<report_metadata><org_name>\x93\xfa\x96\x7b</org_name></report_metadata>" + filler +
            "<record><row/></record></f>",
        "<?xml version='1.0' encoding='Shift_JIS'?><f/>\x93",
        "\xEF\xBB\xBF<feedback><report_metadata><org_name>A&amp;B</org_name></report_metadata>" +
            testing::record_xml("192.0.2.1", " 12 ") + "<record><row><count>x</count></row></record></feedback>",
        testing::report_xml(testing::record_xml("192.0.2.1", "3") + "<record><row><count>-4</count></row><identities>"
                         "<header_from>Old.example</header_from></identities><auth_results><spf><domain>example.com"
                         "</domain><result>Pass</result></spf></auth_results></record>"),
        "<w><feedback>" + testing::record_xml("192.0.2.2", "2") + "</feedback></w>",
        "<f><record><row></f>",
        "",
    };
    // The seed is fixed and the raw output of this generator is laid down by the standard, so each
    // run cuts at the same places and a failure can be repeated.
    std::mt19937 rng(19);
    for (const std::string& doc : docs) {
        SCOPED_TRACE(doc.substr(0, 60));
        const std::string whole = outcome([&](std::ostream& out) { return parse_xml(doc, "src.xml", out); });
        // With a largest piece of 1 the remainder is 0, so the document goes in byte by byte. The
        // other sizes give pieces of random length up to their limit.
        for (std::size_t max_piece : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, std::size_t{5000}}) {
            const std::string pieces = outcome([&](std::ostream& out) {
                ReportParsePtr p = start_report("src.xml");
                for (std::size_t at = 0; at < doc.size();) {
                    // Adding 1 keeps a piece from being empty, which would leave the position
                    // where it is and the loop without an end.
                    const std::size_t n = std::min(doc.size() - at, 1 + rng() % max_piece);
                    // A false result ends the feeding, but not the parse: finish_report still has
                    // to run, as it writes the error line. An empty document gets there without
                    // any piece.
                    if (!parse_piece(*p, std::string_view(doc).substr(at, n))) break;
                    at += n;
                }
                return finish_report(*p, out);
            });
            EXPECT_EQ(whole, pieces) << "pieces of at most " << max_piece;
        }
    }
}

std::string utf16le(std::string_view ascii) {
    std::string out;
    // Puts a zero byte after each character, which is correct for ASCII alone. No byte order mark
    // is added, so a caller can test the text with and without one.
    for (char c : ascii) out += {c, '\0'};
    return out;
}

// Text after the root element is refused with the error the whole document gives, wherever the pieces end: expat
// words it by where the bytes it was given end ("junk after document element" at a name cut off there).
TEST(ParseXml, JunkAfterTheRootGivesOneErrorWhateverTheCutting) {
    // The fixture ends in a line break, so text appended to it starts at column 0 of the line
    // after its last one. The expected positions rest on that, and a change to the end of good.xml
    // would shift them.
    const std::string good = testing::read_bytes(testing::fixture("good.xml"));
    const std::size_t lines = static_cast<std::size_t>(std::count(good.begin(), good.end(), '\n'));
    const std::string pad = "<!--" + std::string(1100, ' ') + "-->\n";
    // Takes the number of line breaks within the appended text, and the column as text.
    const auto at_line = [&](std::size_t more, const char* rest) {
        return "line " + std::to_string(lines + 1 + more) + ", column " + rest;
    };
    // Columns count characters, not bytes. In the case with a "t" between two letters of two bytes
    // each, the "=" is at byte offset 5 but in column 3.
    const struct {
        std::string doc;
        std::string error;
    } cases[] = {
        {testing::read_bytes(testing::fixture("junk_after_root.xml")), "not well-formed (invalid token): " + at_line(0, "5")},
        {good + "xmlns", "junk after document element: " + at_line(0, "0")},
        {good + "<!-- a comment --> <?pi x?>\n  xml\n", "junk after document element: " + at_line(1, "2")},
        {good + "  <feedback/>", "junk after document element: " + at_line(0, "2")},
        {good + ")=", "not well-formed (invalid token): " + at_line(0, "1")},
        {good + "#abc=", "not well-formed (invalid token): " + at_line(0, "4")},
        {good + "ab:cd:ef=", "not well-formed (invalid token): " + at_line(0, "8")},
        {good + "\xC3\xA9t\xC3\xA9=", "not well-formed (invalid token): " + at_line(0, "3")},
        {good + "caf\xC3", "partial character: " + at_line(0, "0")},
        {good + std::string(3000, 'x') + "=", "not well-formed (invalid token): " + at_line(0, "3000")},
        // Transcoded, decoded by expat in one byte, and in two; a comment makes them long enough to be cut.
        {"<?xml version=\"1.0\" encoding=\"windows-1252\"?>\n" + pad + "<f/>\nxmlns=\"\x93\"",
         "not well-formed (invalid token): line 4, column 5"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n" + pad + "<f/>\n\xE9t\xE9=",
         "not well-formed (invalid token): line 4, column 3"},
        {"\xFF\xFE" + utf16le(pad + "<f/>\nxmlns=\"x\""), "not well-formed (invalid token): line 3, column 5"},
        {utf16le(pad + "<f/>\nxmlns"), "junk after document element: line 3, column 0"},
    };
    for (const auto& c : cases) {
        // Traces the end of the document, because many cases share their beginning. The test on
        // the size keeps the subtraction from wrapping for a short document.
        SCOPED_TRACE(c.doc.substr(c.doc.size() > 60 ? c.doc.size() - 60 : 0));
        const std::string whole = outcome([&](std::ostream& out) { return parse_xml(c.doc, "src.xml", out); });
        // The whole parse is held against the written error first. Otherwise whole and pieces
        // could agree on the same wrong line.
        EXPECT_EQ("    \u2717 XML parse error (src.xml): " + c.error + "\n", whole);
        // Takes the end offset of each piece, in rising order. The last has to be the size of the
        // document, or its tail would not be fed.
        const auto in_pieces = [&](const std::vector<std::size_t>& ends) {
            return outcome([&](std::ostream& out) {
                ReportParsePtr p = start_report("src.xml");
                std::size_t from = 0;
                for (std::size_t end : ends) {
                    if (!parse_piece(*p, std::string_view(c.doc).substr(from, end - from))) break;
                    from = end;
                }
                return finish_report(*p, out);
            });
        };
        // Two pieces cut at every place near the end, and pieces of every size up to 16.
        for (std::size_t cut = c.doc.size() - 200; cut < c.doc.size(); ++cut)
            ASSERT_EQ(whole, in_pieces({cut, c.doc.size()})) << "cut at " << cut;
        for (std::size_t size = 1; size <= 16; ++size) {
            std::vector<std::size_t> ends;
            // The last end is cut back to the size of the document. With 10 bytes and pieces of 4
            // the ends are 4, 8 and 10: the raw 12 is still below 14, and 16 stops the loop.
            for (std::size_t end = size; end < c.doc.size() + size; end += size) ends.push_back(std::min(end, c.doc.size()));
            // An assertion, so the first cut that differs ends the test and is not followed by a
            // flood of the same failure.
            ASSERT_EQ(whole, in_pieces(ends)) << "pieces of " << size;
        }
    }
}

// Real reports hold thousands of records at most; more than 250,000 end the report, whatever they cost.
TEST(ParseXml, RecordsPerReportAreCapped) {
    // The empty <row/> is needed: a record without a row is passed over, and these would then not
    // be kept.
    const auto records_doc = [](std::size_t n) {
        std::string doc = "<feedback>";
        for (std::size_t i = 0; i < n; ++i) doc += "<record><row/></record>";
        return doc + "</feedback>";
    };
    std::ostringstream out;
    // Exactly the limit is accepted, and one record more throws. The number in the expected
    // message is written out, so it has to change together with MAX_REPORT_RECORDS.
    EXPECT_EQ(MAX_REPORT_RECORDS, parse_xml(records_doc(MAX_REPORT_RECORDS), "src.xml", out).size());
    try {
        parse_xml(records_doc(MAX_REPORT_RECORDS + 1), "src.xml", out);
        ADD_FAILURE() << "no failure";
    } catch (const ContainerError& e) {
        EXPECT_STREQ("more than 250,000 records in one report", e.what());
    }
}

// The memory a document's records hold is claimed while they are read, and given back when they are dropped.
TEST(ParseXml, RecordsClaimTheirMemory) {
    std::string doc = "<feedback>";
    // The remainder keeps the last number of the address between 0 and 249 while the records go to
    // 20,000.
    for (int i = 0; i < 20000; ++i) doc += testing::record_xml("192.0.2." + std::to_string(i % 250), "1");
    doc += "</feedback>";
    ReadBudget budget;
    {
        BudgetClaim claim(&budget, 0);
        // The parse is declared after the claim it draws on, so it is destroyed first and can
        // still give its memory back.
        ReportParsePtr p = start_report("src.xml", &claim);
        parse_piece(*p, doc);
        std::ostringstream out;
        const auto recs = finish_report(*p, out);
        ASSERT_EQ(20000u, recs.size());
        // A lower bound, since the texts of the records need memory beyond the records themselves.
        EXPECT_GE(claim.held, recs.size() * sizeof(ReportRecord));
        // One claim is open on this budget, so the two figures must agree.
        EXPECT_EQ(budget.held, claim.held);
        // A document dropped before its end gives back all it took.
        ReportParsePtr dropped = start_report("src.xml", &claim);
        // The records of the first document are still claimed at this point, so dropping the
        // second one has to lead back to this figure and not to zero.
        const std::size_t before = claim.held;
        // Half a document leaves records read and elements open, which is the state a reader
        // leaves behind when it gives up early.
        parse_piece(*dropped, doc.substr(0, doc.size() / 2));
        EXPECT_GT(claim.held, before);
        dropped.reset();
        EXPECT_EQ(before, claim.held);
    }
    // The block has ended the claim, and with it what the first document held. The same budget is
    // then used again with a lower limit.
    EXPECT_EQ(0u, budget.held);

    budget.limit = 1 << 20;  // a file that alone needs more than the whole budget
    BudgetClaim small(&budget, 0);
    // Throws while the piece is being read, without waiting for finish_report, so a document too
    // large for the budget is stopped early.
    ReportParsePtr p = start_report("src.xml", &small);
    try {
        parse_piece(*p, doc);
        ADD_FAILURE() << "no failure";
    } catch (const ContainerError& e) {
        EXPECT_STREQ("needs more memory than the reading budget of 1 MiB", e.what());
    }
}

// What expat itself keeps while it parses is bounded too: its stack of open elements, a token it has not seen the
// end of (an attribute of many megabytes), and the declarations of a document type.
TEST(ParseXml, WhatTheXmlParserHoldsIsBounded) {
    // The <feedback> element is a level of its own. nested(200000) therefore reaches 200,001
    // levels and fails, while nested(199998) stays at 199,999 and still gives its record.
    const auto nested = [](std::size_t depth) {
        std::string doc = "<feedback>" + testing::record_xml("192.0.2.1", "1");
        for (std::size_t i = 0; i < depth; ++i) doc += "<n>";
        for (std::size_t i = 0; i < depth; ++i) doc += "</n>";
        return doc + "</feedback>";
    };
    // 1,001 tiny declarations pass the limit by number while staying far below it in size. The
    // later cases do the reverse, with one declaration whose text alone is 1 MiB.
    std::string entities = "<!DOCTYPE f [";
    for (int i = 0; i < 1001; ++i) entities += "<!ENTITY e" + std::to_string(i) + " 'x'>";
    // The budget is large where another limit is to be met first, and 4 MiB where memory is the
    // subject. An attribute or a comment of 8 MiB fails because it is one token that has to be
    // held whole. The same amount of blanks between elements passes, since text is handed on as it
    // arrives.
    const struct {
        std::string doc;
        std::size_t budget_mib;
        std::string want;  // the failure, or the number of records
    } cases[] = {
        {nested(199998), 256, "1"},
        {nested(200000), 256, "elements nested deeper than 200,000 levels"},
        {nested(30000), 4, "needs more memory than the reading budget of 4 MiB"},
        {"<feedback a='" + std::string(8 << 20, 'x') + "'/>", 4, "needs more memory than the reading budget of 4 MiB"},
        {"<feedback><!--" + std::string(8 << 20, 'x') + "--></feedback>", 4,
         "needs more memory than the reading budget of 4 MiB"},
        {"<feedback>" + std::string(8 << 20, ' ') + testing::record_xml("192.0.2.1", "1") + "</feedback>", 4, "1"},
        {entities + "]><feedback/>", 256, "document type declarations past 1,000 or 1 MiB"},
        {"<!DOCTYPE f [<!ENTITY big '" + std::string(1 << 20, 'x') + "'>]><feedback/>", 256,
         "document type declarations past 1,000 or 1 MiB"},
        {"<!DOCTYPE f [<!ATTLIST feedback a CDATA '" + std::string(1 << 20, 'x') + "'>]><feedback/>", 256,
         "document type declarations past 1,000 or 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc.substr(0, 40));
        ReadBudget budget;
        // Shifting by 20 bits turns MiB into bytes, the unit of the limit.
        budget.limit = c.budget_mib << 20;
        BudgetClaim claim(&budget, 0);
        std::string got;
        try {
            ReportParsePtr p = start_report("src.xml", &claim);
            // Fed in pieces of 64 KiB, so a long token stays unfinished over many calls and has to
            // be kept between them. The view cuts the last piece to what is left.
            for (std::size_t at = 0; at < c.doc.size(); at += 65536)
                parse_piece(*p, std::string_view(c.doc).substr(at, 65536));
            std::ostringstream out;
            // The printed text is joined to the number, so a plain "1" means one record and no
            // error line.
            got = std::to_string(finish_report(*p, out).size()) + out.str();
        } catch (const ContainerError& e) {
            got = e.what();
        }
        EXPECT_EQ(c.want, got);
    }
}

TEST(ParseXml, EntitiesAreBoundedAndExternalOnesNotLoaded) {
    // The reference to the external entity adds nothing to the text and is no error either, so the
    // "a" and "b" around it meet.
    std::string out;
    auto recs = parse("<?xml version='1.0'?><!DOCTYPE f [<!ENTITY x SYSTEM 'file:///etc/hostname'>]>"
                      "<f><report_metadata><org_name>a&x;b</org_name></report_metadata><record><row/></record></f>",
                      &out);
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ("ab", recs[0].report->reporting_org);

    // Each of the nine levels refers ten times to the one below, so a single reference to l9
    // stands for 1,000,000,000 copies of l0. The text ends inside an open <row>, and each use
    // below adds its own element and the closing tags.
    std::string laughs = "<?xml version='1.0'?><!DOCTYPE f [<!ENTITY l0 'lollollollollollollollollollol'>";
    for (int i = 1; i <= 9; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " '";
        for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "'>";
    }
    laughs += "]><f><record><row>";
    // In an element nobody reads, expat's own guard stops the expansion.
    recs = parse(laughs + "<unread>&l9;</unread></row></record></f>", &out);
    EXPECT_TRUE(recs.empty());
    // Just the start of the line is matched; the rest of the message is left open.
    EXPECT_NE(std::string::npos, out.find("XML parse error (src.xml): limit on input amplification factor")) << out;
    // In a text that is kept, its limit stops it first.
    try {
        // The limit on a kept text throws, unlike the guard of expat, which ends as an XML error
        // line. It takes effect while the entity is being expanded, long before the full length is
        // reached.
        parse(laughs + "<source_ip>&l9;</source_ip></row></record></f>", &out);
        ADD_FAILURE() << "no failure";
    } catch (const ContainerError& e) {
        EXPECT_STREQ("source_ip longer than 4096 bytes", e.what());
    }
}

// Reporters write verdicts in any case and with spaces; every stage after reading sees the trimmed lower-cased word.
TEST(ParseXml, ResultWordsAreTrimmedAndLowerCased) {
    // The spf verdict has a tab before it and a line break after it, so trimming has to cover more
    // than blanks.
    const auto recs = parse(R"(<feedback><policy_published><domain>example.com</domain></policy_published>
<record><row><count>3</count><policy_evaluated><disposition> Quarantine </disposition><dkim>Pass</dkim>
  <spf>	FAIL
</spf></policy_evaluated></row>
  <auth_results><dkim><domain>example.com</domain><selector>Sel</selector><result>PASS</result></dkim>
    <spf><domain>Example.com</domain><scope>MFROM</scope><result> Pass</result></spf>
    <spf><domain>example.com</domain><result>   </result></spf></auth_results></record>
</feedback>)");
    ASSERT_EQ(1u, recs.size());
    const ReportRecord& r = recs[0];
    const struct {
        std::string_view got, want;
    } cases[] = {
        {r.disposition, "quarantine"},
        {r.dkim_policy, "pass"},
        {r.spf_policy, "fail"},
        {r.dkim_details[0].result, "pass"},
        {r.spf_details[0].result, "pass"},
        {r.spf_details[1].result, "none"},  // nothing but white space: the default
        // Only result words change: names and scopes stay as written.
        {r.dkim_details[0].selector, "Sel"},
        {r.spf_details[0].domain, "Example.com"},
        {r.spf_details[0].scope, "MFROM"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, c.got);
    // There is no header_from, so the published domain example.com is compared. Alignment holds
    // although the results are written " Pass" and "PASS" and the SPF domain has a capital letter.
    EXPECT_TRUE(r.spf_aligned);
    EXPECT_TRUE(r.dkim_aligned);
}

// Google's reports of 2012 name the element <identities>; it counts only where <identifiers> is missing.
TEST(ParseXml, IdentitiesWhereIdentifiersAreMissing) {
    // Returns strings of its own, because the records end with the call. at(0) makes a missing
    // record an exception and not a read past the end.
    const auto from = [](std::string_view record_body) {
        const auto recs = parse("<feedback><policy_published><domain>gamebattles.com</domain></policy_published>"
                                "<record><row><count>1</count></row>" +
                                std::string(record_body) + "</record></feedback>");
        const ReportRecord& r = recs.at(0);
        return std::string(r.header_from) + "|" + std::string(r.envelope_from);
    };
    // The wanted text is header_from, a bar, then envelope_from. Of two <identities> the first
    // counts. An empty <identifiers> still shuts out <identities>, so the header domain falls back
    // to the published one.
    const struct {
        const char* body;
        const char* want;
    } cases[] = {
        {"<identities><header_from>staff.gamebattles.com</header_from></identities>", "staff.gamebattles.com|"},
        {"<identities><header_from>a.example</header_from><envelope_from>b.example</envelope_from></identities>"
         "<identities><header_from>second.example</header_from></identities>",
         "a.example|b.example"},
        // <identifiers> wins wherever it stands, even when it is empty.
        {"<identities><header_from>old.example</header_from></identities>"
         "<identifiers><header_from>new.example</header_from></identifiers>",
         "new.example|"},
        {"<identifiers/><identities><header_from>old.example</header_from></identities>", "gamebattles.com|"},
        {"", "gamebattles.com|"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.want, from(c.body)) << c.body;
}

TEST(ParseXml, Alignment) {
    // Builds a report with the given SPF mode and entries and returns whether SPF aligned. An
    // empty header_from leaves the element out, and the published example.com then takes its
    // place.
    const auto spf = [](std::string_view aspf, std::string_view header_from, std::string_view spf_entries) {
        const std::string xml = "<f><policy_published><domain>example.com</domain><aspf>" + std::string(aspf) +
                                "</aspf></policy_published><record><row/><identifiers>" +
                                (header_from.empty() ? "" : "<header_from>" + std::string(header_from) + "</header_from>") +
                                "</identifiers><auth_results>" + std::string(spf_entries) + "</auth_results></record></f>";
        const auto recs = parse(xml);
        return recs.at(0).spf_aligned;
    };
    // Relaxed mode asks for the same organisational domain, here example.com for both hosts.
    // Strict mode, in the next check, wants the names themselves to be equal.
    EXPECT_TRUE(spf("r", "mail.example.com", "<spf><domain>bounce.example.com</domain><result>pass</result></spf>"));
    EXPECT_FALSE(spf("s", "mail.example.com", "<spf><domain>bounce.example.com</domain><result>pass</result></spf>"));
    // Strict still ignores case, as domain names do.
    EXPECT_TRUE(spf("s", "Example.COM", "<spf><domain>example.com</domain><result>pass</result></spf>"));
    // "S" is not strict; "Pass" and " pass" are passes.
    EXPECT_TRUE(spf("S", "mail.example.com", "<spf><domain>example.com</domain><result>pass</result></spf>"));
    EXPECT_TRUE(spf("r", "example.com", "<spf><domain>example.com</domain><result>Pass</result></spf>"));
    EXPECT_TRUE(spf("r", "example.com", "<spf><domain>example.com</domain><result> pass\n</result></spf>"));
    // A pass without a domain aligns with nothing; a later aligned pass still counts.
    EXPECT_FALSE(spf("r", "", "<spf><result>pass</result></spf>"));
    // The first entry passes for a foreign domain, the second for a subdomain of example.com. One
    // aligned pass is enough, wherever it stands in the list.
    EXPECT_TRUE(spf("r", "", "<spf><domain>evil.net</domain><result>pass</result></spf>"
                             "<spf><domain>x.example.com</domain><result>pass</result></spf>"));
    // co.kr is a public suffix under which separate owners register, so these two hosts belong to
    // different organisations. Comparing just the last two labels would align them.
    EXPECT_FALSE(spf("r", "x.co.kr", "<spf><domain>y.co.kr</domain><result>pass</result></spf>"));
    // The scope plays no part.
    EXPECT_TRUE(spf("r", "", "<spf><domain>example.com</domain><scope>helo</scope><result>pass</result></spf>"));
}

namespace {

// A report whose every text is short but one: `meta`, `policy` and `record` are spliced into their elements.
std::string report_with(std::string_view meta, std::string_view policy, std::string_view record) {
    // The row is opened here but not closed: the record argument has to bring the </row> itself.
    // That lets a caller add elements inside the row, before the tag, or beside it, after the tag.
    return "<feedback><report_metadata><org_name>o</org_name><report_id>r</report_id>" + std::string(meta) +
           "</report_metadata><policy_published><p>none</p>" + std::string(policy) +
           "</policy_published><record><row><source_ip>192.0.2.1</source_ip><count>1</count>" + std::string(record) +
           "</record></feedback>";
}

}  // namespace

// Every text a report gives is bounded, since report-level texts are copied into every stored row: a text at its
// limit is kept whole, one byte more fails the report with the field and the limit named.
TEST(ParseXml, TextsAreBoundedPerField) {
    using Kept = std::function<std::string_view(const ReportRecord&)>;
    // Makes a document builder for one element of the metadata. The inner lambda captures the name
    // by value, since the parameter of the outer one is gone by the time it runs.
    const auto in_meta = [](const char* el) {
        return [el](const std::string& t) {
            return report_with("<" + std::string(el) + ">" + t + "</" + el + ">", "", "</row>");
        };
    };
    // Each case pairs a builder that puts a text into one field with a reader that fetches the
    // same field from the record. The reader returns a view, so the record has to be alive while
    // it is compared.
    const struct {
        const char* field;
        std::size_t limit;
        std::function<std::string(const std::string&)> doc;
        Kept kept;
    } cases[] = {
        {"report_id", MAX_REPORT_ID_BYTES,
         [](const std::string& t) {
             // report_with already has a report_id, and the first one counts, so this case needs a
             // document of its own. The same holds for org_name below.
             return "<feedback><report_metadata><report_id>" + t + "</report_id></report_metadata>" +
                    "<record><row/></record></feedback>";
         },
         [](const ReportRecord& r) { return std::string_view(r.report->report_id); }},
        {"org_name", MAX_ORG_BYTES,
         [](const std::string& t) {
             return "<feedback><report_metadata><org_name>" + t + "</org_name></report_metadata>" +
                    "<record><row/></record></feedback>";
         },
         [](const ReportRecord& r) { return std::string_view(r.report->reporting_org); }},
        {"email", MAX_EMAIL_BYTES, in_meta("email"),
         [](const ReportRecord& r) { return std::string_view(r.report->reporting_email); }},
        {"policy_published domain", MAX_DOMAIN_BYTES,
         [](const std::string& t) { return report_with("", "<domain>" + t + "</domain>", "</row>"); },
         [](const ReportRecord& r) { return std::string_view(r.report->published_domain); }},
        {"header_from", MAX_DOMAIN_BYTES,
         [](const std::string& t) {
             return report_with("", "", "</row><identifiers><header_from>" + t + "</header_from></identifiers>");
         },
         [](const ReportRecord& r) { return r.header_from; }},
        // The 2012 name of the same element.
        {"header_from", MAX_DOMAIN_BYTES,
         [](const std::string& t) {
             return report_with("", "", "</row><identities><header_from>" + t + "</header_from></identities>");
         },
         [](const ReportRecord& r) { return r.header_from; }},
        {"envelope_from", MAX_DOMAIN_BYTES,
         [](const std::string& t) {
             return report_with("", "", "</row><identifiers><envelope_from>" + t + "</envelope_from></identifiers>");
         },
         [](const ReportRecord& r) { return r.envelope_from; }},
        {"spf domain", MAX_DOMAIN_BYTES,
         [](const std::string& t) {
             return report_with("", "", "</row><auth_results><spf><domain>" + t + "</domain></spf></auth_results>");
         },
         [](const ReportRecord& r) { return r.spf_details[0].domain; }},
        {"dkim domain", MAX_DOMAIN_BYTES,
         [](const std::string& t) {
             return report_with("", "", "</row><auth_results><dkim><domain>" + t + "</domain></dkim></auth_results>");
         },
         [](const ReportRecord& r) { return r.dkim_details[0].domain; }},
        {"dkim selector", MAX_SELECTOR_BYTES,
         [](const std::string& t) {
             return report_with("", "",
                                "</row><auth_results><dkim><selector>" + t + "</selector></dkim></auth_results>");
         },
         [](const ReportRecord& r) { return r.dkim_details[0].selector; }},
        {"reason comment", MAX_TEXT_BYTES,
         [](const std::string& t) {
             // The reason belongs inside the row, so the closing tag comes last here, unlike in
             // the cases for identifiers and results.
             return report_with("", "", "<policy_evaluated><reason><comment>" + t +
                                            "</comment></reason></policy_evaluated></row>");
         },
         [](const ReportRecord& r) { return r.overrides[0].comment; }},
        {"disposition", MAX_TEXT_BYTES,
         [](const std::string& t) {
             return report_with("", "",
                                "<policy_evaluated><disposition>" + t + "</disposition></policy_evaluated></row>");
         },
         [](const ReportRecord& r) { return r.disposition; }},
        {"source_ip", MAX_TEXT_BYTES,
         [](const std::string& t) {
             // report_with already gives a source_ip in its row, so the long one is placed in a
             // document without another.
             return "<feedback><record><row><source_ip>" + t + "</source_ip></row></record></feedback>";
         },
         [](const ReportRecord& r) { return r.source_ip; }},
    };
    for (const auto& c : cases) {
        // The field name alone would not do, as header_from has two cases. The sample document
        // shows which element is meant.
        SCOPED_TRACE(std::string(c.field) + " in " + c.doc("T"));
        // Split by an entity and a CDATA section, so the text reaches the reader in several pieces.
        const std::string at_limit = std::string(c.limit - 11, 'a') + "&amp;<![CDATA[bbbbbbbbbb]]>";
        std::ostringstream out;
        std::vector<ReportRecord> recs;
        ASSERT_NO_THROW(recs = parse_xml(c.doc(at_limit), "src.xml", out));
        ASSERT_EQ(1u, recs.size());
        // The limit holds for the decoded text. limit - 11 letters, one "&" and ten more letters
        // make exactly the limit, although the markup for them in the document is longer.
        EXPECT_EQ(std::string(c.limit - 11, 'a') + "&bbbbbbbbbb", c.kept(recs[0]));
        try {
            // One more letter in front makes the text a byte longer than the limit, with the same
            // pieces after it.
            parse_xml(c.doc("c" + at_limit), "src.xml", out);
            ADD_FAILURE() << "no failure past the limit";
        } catch (const ContainerError& e) {
            EXPECT_EQ(std::string(c.field) + " longer than " + std::to_string(c.limit) + " bytes", e.what());
        }
        // Neither the accepted nor the refused document writes a line. The failure is carried by
        // the exception alone.
        EXPECT_EQ("", out.str());
    }
    // Only the text that counts is bounded: a second report_id, which nothing reads, may be as long as it likes.
    std::ostringstream out;
    // The second report_id has 100,000 bytes, and the value kept is still the short first one.
    const auto recs = parse_xml("<feedback><report_metadata><report_id>r</report_id><report_id>" +
                                    std::string(100000, 'x') + "</report_id></report_metadata><record><row/></record>"
                                    "</feedback>", "src.xml", out);
    ASSERT_EQ(1u, recs.size());
    EXPECT_EQ("r", recs[0].report->report_id);
}

}  // namespace
}  // namespace vk
