// DMARC records read as receivers read them: which ones they ignore and why, each tag's note, the report
// addresses, and their authorisation records looked up against NSD.
#include "enrich/dmarc_record.h"

#include <gtest/gtest.h>

#include "enrich/nsd_server.h"
#include "enrich/resolver.h"

namespace vk {
namespace {

// Two results are told apart here: found says some string begins with exactly v=DMARC1, usable
// says receivers would act on it. The first check looks only at the prefix, so "v=DMARC1
// p=reject", with no semicolon, is found and then turned down by the parser. A leading space or a
// capital V already fails the prefix, while an empty list is not found and gives no problem text
// at all.
TEST(DmarcRecord, WhichRecordsReceiversIgnore) {
    struct Case {
        std::vector<std::string> txt;
        bool found;
        bool usable;
        std::string problem;
    };
    // A bad or absent p= is forgiven as long as a valid rua= address exists: p=block with a rua=
    // is usable, p=block alone is not.
    const Case cases[] = {
        {{"v=DMARC1; p=reject; rua=mailto:d@example.com"}, true, true, ""},
        {{"google-site-verification=x", "v=DMARC1; p=none"}, true, true, ""},  // other TXT records do not count
        {{"v=DMARC1;p=quarantine;"}, true, true, ""},
        {{"v=DMARC1; rua=mailto:d@example.com"}, true, true, ""},  // no p=, but reports still go out
        {{"v=DMARC1; p=block; rua=mailto:d@example.com"}, true, true, ""},
        {{"v=DMARC1; p=reject", "v=DMARC1; p=none"}, true, false, "2 DMARC records: receivers use none of them"},
        {{"V=DMARC1; p=reject"}, false, false, "the record does not start with v=DMARC1"},
        {{" v=DMARC1; p=reject"}, false, false, "the record does not start with v=DMARC1"},
        {{}, false, false, ""},
        {{"v=DMARC1; adkim=s"}, true, false, "it has no p= tag and no valid rua= address"},
        {{"v=DMARC1; p=block"}, true, false, "p= is not none, quarantine or reject and no valid rua= address"},
        {{"v=DMARC1; p=none; rua=https://x.example"}, true, true, ""},  // p= alone is enough
        {{"v=DMARC1; p=reject; reject"}, true, false, "syntax error: \"reject\" is not tag=value"},
        {{"v=DMARC1; p=none; p=reject"}, true, false, "syntax error: the tag p= appears twice"},
        {{"v=DMARC1 p=reject"}, true, false, "it does not start with v=DMARC1"},
        {{"v=DMARC1; p=reject; " + std::string(9000, 'x')}, true, false, "the record is over 8192 bytes"},
    };
    for (const Case& c : cases) {
        // back() needs a non-empty list, hence the "(none)" branch, and the cut to 60 characters
        // keeps the 9,000-byte case from flooding a failure message.
        SCOPED_TRACE(c.txt.empty() ? "(none)" : c.txt.back().substr(0, 60));
        const DmarcRecordCheck r = check_dmarc_records(c.txt);
        EXPECT_EQ(r.found, c.found);
        EXPECT_EQ(r.usable, c.usable);
        EXPECT_EQ(r.problem, c.problem);
    }
}

// Tags come back in record order, unknown ones included. A bad value only puts a note on its own
// tag, so the record stays usable in spite of np=bounce, aspf=x and the ftp: address.
TEST(DmarcRecord, EachTagWithItsNote) {
    const DmarcRecordCheck r = parse_dmarc_record(
        "v=DMARC1; p=Reject; sp=quarantine; np=bounce; psd=n; t=y; adkim=s; aspf=x; "
        "rua=mailto:d@example.com,mailto:agg@reports.example.net!10m; ruf=ftp://x.example; fo=1:d; pct=50; rf=afrf; "
        "ri=86400; future=1");
    // An empty note means the value was accepted; p=Reject gets none, so policy words are matched
    // without regard to case.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"v", ""},
        {"p", ""},
        {"sp", ""},
        {"np", "not none, quarantine or reject"},
        {"psd", ""},
        {"t", ""},
        {"adkim", ""},
        {"aspf", "not r or s"},
        {"rua", ""},
        {"ruf", "not a mailto: address: ftp://x.example"},
        {"fo", ""},
        {"pct", "historic: no longer part of DMARC, and receivers that follow today's rules ignore it"},
        {"rf", "historic: no longer part of DMARC, and receivers that follow today's rules ignore it"},
        {"ri", "historic: no longer part of DMARC, and receivers that follow today's rules ignore it"},
        {"future", "receivers ignore it"},
    };
    // Fatal on a mismatch, because the loop below indexes r.tags by the size of want.
    ASSERT_EQ(r.tags.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].first);
        EXPECT_EQ(r.tags[i].name, want[i].first);
        EXPECT_EQ(r.tags[i].note, want[i].second);
        // Positions 11 to 13 are pct, rf and ri, counted from v at 0, so a tag added to the record
        // above must be matched here.
        EXPECT_EQ(r.tags[i].historic, i >= 11 && i <= 13);
        EXPECT_FALSE(r.tags[i].meaning.empty());
    }
    EXPECT_TRUE(r.usable);
    // tags[2] is pct, after v and p. The range note is joined to the historic one with a
    // semicolon, where pct=50 above gets the historic note alone.
    EXPECT_EQ(parse_dmarc_record("v=DMARC1; p=none; pct=150").tags[2].note,
              "historic: no longer part of DMARC, and receivers that follow today's rules ignore it; not a number "
              "from 0 to 100");

    const std::vector<ReportAddress> a = report_addresses(r);
    ASSERT_EQ(a.size(), 2u);  // the ftp: URI is no address
    EXPECT_EQ(a[0].address, "d@example.com");
    EXPECT_EQ(a[1].address, "agg@reports.example.net");  // without its size limit
    EXPECT_EQ(a[1].domain, "reports.example.net");
    EXPECT_EQ(a[1].tag, "rua");
}

// Asks each outside domain whether it accepts reports about example.com, at the name
// example.com._report._dmarc under that domain. The decoy for other.com must not matter, and the
// mixed case in Example.NET and Example.COM must still lead to the record. The directory is
// declared before the server, so it is removed only after the server is gone.
TEST(DmarcRecord, ExternalAddressesNeedTheirDomainsAuthorisation) {
    vk::testing::TempDir dir;
    vk::testing::NsdServer nsd(dir.path, {{"example.net", "example.com._report._dmarc TXT \"v=DMARC1\"\n"
                                                         "other.com._report._dmarc TXT \"v=DMARC1\"\n"},
                                          {"example.org", "example.com._report._dmarc TXT \"hello\"\n"},
                                          {"example.biz", ""}});
    ResolverConfig cfg;
    cfg.servers = {nsd.server()};
    cfg.wait = std::chrono::milliseconds(1500);
    Resolver resolver(cfg);
    std::vector<ReportAddress> a = report_addresses(parse_dmarc_record(
        "v=DMARC1; p=none; rua=mailto:me@example.com,mailto:agg@Example.NET,mailto:x@example.org; "
        "ruf=mailto:f@example.biz,mailto:g@example.invalid"));
    ASSERT_EQ(a.size(), 5u);
    // The test marks the addresses external itself. Entry 0 belongs to the policy's own domain and
    // stays unmarked, so its expected status is empty.
    for (std::size_t i = 1; i < a.size(); ++i) a[i].external = true;
    look_up_report_authorisations(a, "Example.COM", resolver);
    // In address order: example.net has the record, example.org answers with a TXT that is not
    // v=DMARC1, example.biz is served but holds no such name, and example.invalid is not served at
    // all.
    const char* want[] = {"", "authorised", "missing", "missing", "failed"};  // NSD refuses the zone it lacks
    for (std::size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(a[i].address);
        EXPECT_EQ(a[i].status, want[i]);
        // An error text goes with "failed" and with no other status. The string_view makes this a
        // comparison of text, not of pointers.
        EXPECT_EQ(a[i].error.empty(), std::string_view(want[i]) != "failed");
    }
}

}  // namespace
}  // namespace vk
