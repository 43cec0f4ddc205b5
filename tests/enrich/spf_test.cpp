/*
 * Tests SPF from the inside out: record parsing and macro expansion on plain strings, then whole
 * checks and include trees against a local NSD server. For the checks, NSD serves zone text, at
 * times through a proxy that delays or withholds answers, a Resolver asks for it, and
 * check_hosts() returns one outcome per query in the order given. The SpfCheck tests can use
 * servers started once for the suite, though several start their own with a private zone. The
 * SpfBudget tests cover limits on time, questions, answer bytes and the length of quoted record
 * text.
 */
#include "enrich/spf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/errors.h"
#include "enrich/local_services.h"
#include "enrich/nsd_server.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

// ---- Record syntax (sections 4.5, 4.6, 5, 6, 12) -------------------------------------------------------------

TEST(SpfParse, RecordsAndTheirErrors) {
    // terms counts mechanisms alone: redirect=, exp= and an unknown modifier such as moo= are
    // accepted without adding to it, which is why the row with those three expects 0. Rejected
    // rows leave it at its default, as it is not compared for them.
    struct Case {
        const char* record;
        bool ok;
        std::size_t terms = 0;
    };
    const Case cases[] = {
        {"v=spf1", true, 0},
        {"v=spf1 -all", true, 1},
        {"V=SPF1   ip4:192.0.2.0/24   ~ALL ", true, 2},
        {"v=spf1 a mx ptr a:x.example/24 mx:x.example//64 a/24//64 exists:%{i}.x.example ?all", true, 8},
        {"v=spf1 ip6:2001:db8::/32 ip4:192.0.2.1 include:_spf.example.net", true, 3},
        {"v=spf1 redirect=_spf.example.com moo=%{d} exp=why.example.com", true, 0},
        {"v=spf10 -all", false},
        {"spf1 -all", false},
        {"v=spf1 -all redirect=a.example redirect=b.example", false},  // two redirect=
        {"v=spf1 exp=a.example exp=b.example", false},
        {"v=spf1 ip4:192.0.2.300", false},
        {"v=spf1 ip4:192.0.2.1/33", false},
        {"v=spf1 ip4:192.0.2.1/024", false},  // no leading zeros
        {"v=spf1 ip6:2001:db8::/129", false},
        {"v=spf1 ip6:192.0.2.1", false},
        {"v=spf1 a:example.com/33", false},
        {"v=spf1 include", false},
        {"v=spf1 include:", false},
        {"v=spf1 all:example.com", false},
        {"v=spf1 foo:example.com", false},
        {"v=spf1 a:111.222.33.44", false},  // a toplabel is never all digits
        {"v=spf1 a:museum", false},         // nor a single label
        {"v=spf1 exists:%{c}.example.com", false},  // c only in exp texts
        {"v=spf1 exists:%{x}.example.com", false},
        {"v=spf1 moo=%{", false},
        {"v=spf1 -all\tmx", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.record);
        std::string error;
        const auto rec = parse_spf_record(c.record, error);
        EXPECT_EQ(rec.has_value(), c.ok) << error;
        // Both conditions are needed: a row that parses against expectation has already been
        // reported above, and a row that should parse but did not has no record to look into.
        if (rec && c.ok) {
            EXPECT_EQ(rec->terms.size(), c.terms);
        }
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST(SpfParse, TermsKeepTheirQualifierAndLengths) {
    std::string error;
    const auto rec = parse_spf_record("v=spf1 ~a:x.example/24//64 -mx//48 ?ip4:10.0.0.0/8 redirect=r.example", error);
    ASSERT_TRUE(rec) << error;
    ASSERT_EQ(rec->terms.size(), 3u);
    EXPECT_EQ(rec->terms[0].qualifier, '~');
    EXPECT_EQ(rec->terms[0].domain_spec, "x.example");
    EXPECT_EQ(rec->terms[0].cidr4, 24);
    EXPECT_EQ(rec->terms[0].cidr6, 64);
    EXPECT_EQ(rec->terms[1].domain_spec, "");
    EXPECT_EQ(rec->terms[1].cidr4, 32);
    EXPECT_EQ(rec->terms[1].cidr6, 48);
    EXPECT_EQ(rec->terms[2].cidr4, 8);
    // The redirect target is held apart from the terms, which keeps the count above at three
    // although four items follow the version.
    EXPECT_EQ(rec->redirect, "r.example");
}

// ---- Macros (section 7, with the examples of 7.4) -------------------------------------------------------------

TEST(SpfMacros, ExpansionsOfSection7) {
    SpfMacroContext v4;
    v4.sender = "strong-bad@email.example.com";
    v4.local_part = "strong-bad";
    v4.sender_domain = "email.example.com";
    v4.domain = "email.example.com";
    v4.ip = "192.0.2.3";
    v4.helo = "mx.example.org";
    v4.timestamp = 1700000000;
    // Copied after the other fields are set, so the two contexts differ in the IP alone.
    SpfMacroContext v6 = v4;
    v6.ip = "2001:db8::cb01";
    struct Case {
        // A reference, not a copy: v4 and v6 are declared before the table and outlive it.
        const SpfMacroContext& ctx;
        const char* spec;
        bool exp;
        const char* want;  // null: a syntax error
    };
    // A macro value is split first, then reversed if r is given, then cut to its rightmost parts.
    // So %{d2r} turns email.example.com into com.example.email and keeps example.email, and
    // %{l1r-} splits strong-bad at the hyphen, reverses the parts to bad and strong, and keeps
    // strong. Parts are joined with dots whatever the delimiter was, hence strong.bad for %{l-}. A
    // number above the count of parts, as in %{d4}, keeps them all.
    const Case cases[] = {
        {v4, "%{s}", false, "strong-bad@email.example.com"},
        {v4, "%{o}", false, "email.example.com"},
        {v4, "%{d}", false, "email.example.com"},
        {v4, "%{d4}", false, "email.example.com"},
        {v4, "%{d3}", false, "email.example.com"},
        {v4, "%{d2}", false, "example.com"},
        {v4, "%{d1}", false, "com"},
        {v4, "%{dr}", false, "com.example.email"},
        {v4, "%{d2r}", false, "example.email"},
        {v4, "%{l}", false, "strong-bad"},
        {v4, "%{l-}", false, "strong.bad"},
        {v4, "%{lr}", false, "strong-bad"},
        {v4, "%{lr-}", false, "bad.strong"},
        {v4, "%{l1r-}", false, "strong"},
        {v4, "%{ir}.%{v}._spf.%{d2}", false, "3.2.0.192.in-addr._spf.example.com"},
        {v4, "%{lr-}.lp._spf.%{d2}", false, "bad.strong.lp._spf.example.com"},
        {v4, "%{lr-}.lp.%{ir}.%{v}._spf.%{d2}", false, "bad.strong.lp.3.2.0.192.in-addr._spf.example.com"},
        {v4, "%{ir}.%{v}.%{l1r-}.lp._spf.%{d2}", false, "3.2.0.192.in-addr.strong.lp._spf.example.com"},
        {v4, "%{d2}.trusted-domains.example.net", false, "example.com.trusted-domains.example.net"},
        {v6, "%{ir}.%{v}._spf.%{d2}", false,
         "1.0.b.c.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6._spf.example.com"},
        {v4, "%{h}", false, "mx.example.org"},
        {v4, "%{S}", false, "strong-bad%40email.example.com"},  // upper case: URL-escaped
        {v4, "%{l+_=,/}", false, "strong-bad"},                  // every delimiter is allowed
        {v4, "%{d2.}", false, "example.com"},
        {v4, "a%%b%_c%-d", false, "a%b c%20d"},
        {v4, "%{c} at %{t} via %{r}", true, "192.0.2.3 at 1700000000 via unknown"},
        {v6, "%{c}", true, "2001:db8::cb01"},
        {v4, "%{c}", false, nullptr},  // c, r and t belong to exp texts
        {v4, "%{t}", false, nullptr},
        {v4, "%{d0}", false, nullptr},
        {v4, "%{x}", false, nullptr},
        {v4, "%{d", false, nullptr},
        {v4, "%{}", false, nullptr},
        {v4, "%{d2!}", false, nullptr},
        {v4, "50%", false, nullptr},
        {v4, "%a", false, nullptr},
        {v4, "a b", false, nullptr},  // a space only in exp texts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        std::string error;
        const auto got = expand_spf_macros(c.spec, c.ctx, c.exp, error);
        if (!c.want) {
            // The streamed *got is evaluated only if the expectation fails, which is exactly when
            // got holds a text to show.
            EXPECT_FALSE(got) << *got;
            continue;
        }
        ASSERT_TRUE(got) << error;
        EXPECT_EQ(*got, c.want);
    }
}

TEST(SpfMacros, ExpansionIsBounded) {
    SpfMacroContext ctx;
    ctx.sender = std::string(250, 'x') + "@example.com";
    std::string spec;
    // The sender has 250 + 12 = 262 characters, so 2000 copies of a four-character macro, 8000
    // characters of input, would expand to 524,000. The call has to refuse with an error rather
    // than return a shortened text.
    for (int i = 0; i < 2000; ++i) spec += "%{s}";
    std::string error;
    EXPECT_FALSE(expand_spf_macros(spec, ctx, false, error));
    EXPECT_NE(error, "");
}

// ---- check_host() against a real DNS server ---------------------------------------------------------------

// Names under "test." share one zone; reverse names go to their own zones. Records shared by several rows:
const char* COMMON = R"(
pass.test.        TXT "v=spf1 +all"
neutral.test.     TXT "v=spf1 ?all"
nothing.test.     A   192.0.2.250
mx1.test.         A   192.0.2.10
mx1.test.         AAAA 2001:db8::10
mx2.test.         A   198.51.100.20
)";

// One row is one check. The zone lines of all rows are merged before the server starts, so a row
// with empty records may rely on names that another row or COMMON defines.
struct Row {
    const char* records;  // zone lines
    const char* ip;
    const char* sender;
    const char* result;
    const char* path = nullptr;  // the whole path, when the row checks it
};

// Rows lean on each other's names: incperm.test includes syntax.test, and mxcidr.test looks up
// mx.test, so changing one row's records can change another row's result. In the limit rows each
// include of neutral.test costs one lookup and matches nothing. Ten of them still reach -all and
// fail, while the a added in limit11.test is the eleventh and gives permerror. limitlate.test has
// the same terms behind an ip4 that matches first and costs nothing, so it passes.
const Row ROWS[] = {
    // 4.5 record selection
    {"", "192.0.2.1", "user@missing.test", "none", "missing.test → no SPF record at missing.test"},
    {R"(other.test. TXT "hello world")", "192.0.2.1", "user@other.test", "none"},
    {R"(two.test. TXT "v=spf1 -all"
        two.test. TXT "v=spf1 +all")", "192.0.2.1", "user@two.test", "permerror"},
    {R"(multi.test. TXT "v=spf1 ip4:192.0.2.0/24" " -all")", "192.0.2.7", "user@multi.test", "pass"},
    {"", "198.51.100.1", "user@multi.test", "fail", "multi.test → -all matched"},
    {R"(ten.test. TXT "v=spf10 +all" "")", "192.0.2.1", "user@ten.test", "none"},
    {R"(upper.test. TXT "V=SPF1 -ALL")", "192.0.2.1", "user@upper.test", "fail"},
    {R"(spfplus.test. TXT "v=spf1 -all"
        spfplus.test. TXT "some other text")", "192.0.2.1", "user@spfplus.test", "fail"},
    {"", "192.0.2.1", "user@slow.test", "temperror"},  // the server never answers for slow.test
    {R"(syntax.test. TXT "v=spf1 ip4:192.0.2.300 +all")", "192.0.2.1", "user@syntax.test", "permerror"},
    {"", "192.0.2.1", "user@nodot", "none"},  // not a multi-label domain
    {R"(bare.test. TXT "v=spf1 +all")", "192.0.2.1", "bare.test", "pass"},  // a bare domain as sender
    // 4.6.4 limits
    {R"(limit10.test. TXT "v=spf1 include:neutral.test include:neutral.test include:neutral.test include:neutral.test include:neutral.test include:neutral.test include:neutral.test include:neutral.test include:neutral.test include:neutral.test -all")",
     "192.0.2.1", "user@limit10.test", "fail"},
    {R"(limit11.test. TXT "v=spf1 include:neutral.test include:neutral.test include:neutral.test include:neutral.test include:neutral.test include:neutral.test include:neutral.test include:neutral.test include:neutral.test include:neutral.test a -all")",
     "192.0.2.1", "user@limit11.test", "permerror"},
    {R"(limitlate.test. TXT "v=spf1 ip4:192.0.2.0/24 include:neutral.test include:neutral.test include:neutral.test include:neutral.test include:neutral.test include:neutral.test include:neutral.test include:neutral.test include:neutral.test include:neutral.test a -all")",
     "192.0.2.1", "user@limitlate.test", "pass"},  // terms after the decision are never counted
    {R"(loop.test. TXT "v=spf1 include:loop.test -all")", "192.0.2.1", "user@loop.test", "permerror"},
    {R"(void2.test. TXT "v=spf1 a:v1.test mx:v2.test -all")", "192.0.2.1", "user@void2.test", "fail"},
    {R"(void3.test. TXT "v=spf1 a:v1.test mx:v2.test exists:v3.test -all")", "192.0.2.1", "user@void3.test",
     "permerror"},
    {R"(mx11.test. MX 1 m1.test.
        mx11.test. MX 2 m2.test.
        mx11.test. MX 3 m3.test.
        mx11.test. MX 4 m4.test.
        mx11.test. MX 5 m5.test.
        mx11.test. MX 6 m6.test.
        mx11.test. MX 7 m7.test.
        mx11.test. MX 8 m8.test.
        mx11.test. MX 9 m9.test.
        mx11.test. MX 10 m10.test.
        mx11.test. MX 11 mx1.test.
        mx11.test. TXT "v=spf1 mx -all")", "192.0.2.10", "user@mx11.test", "permerror"},
    // 5.1 all
    {R"(softall.test. TXT "v=spf1 ~all")", "192.0.2.1", "user@softall.test", "softfail"},
    {"", "192.0.2.1", "user@neutral.test", "neutral"},
    {R"(empty.test. TXT "v=spf1")", "192.0.2.1", "user@empty.test", "neutral", "empty.test → no term matched"},
    // 5.2 include
    {R"(inc.test. TXT "v=spf1 include:_spf.inc.test -all"
        _spf.inc.test. TXT "v=spf1 ip4:192.0.2.0/24 -all")", "192.0.2.9", "user@inc.test", "pass",
     "inc.test → include:_spf.inc.test → ip4:192.0.2.0/24 matched"},
    {"", "198.51.100.9", "user@inc.test", "fail", "inc.test → -all matched"},  // the include's fail is no match
    {R"(incnone.test. TXT "v=spf1 include:missing.test +all")", "192.0.2.1", "user@incnone.test", "permerror"},
    {R"(inctemp.test. TXT "v=spf1 include:slow.test +all")", "192.0.2.1", "user@inctemp.test", "temperror"},
    {R"(incperm.test. TXT "v=spf1 include:syntax.test +all")", "192.0.2.1", "user@incperm.test", "permerror"},
    {R"(incmacro.test. TXT "v=spf1 include:%{l}.users.test -all"
        jane.users.test. TXT "v=spf1 +all")", "192.0.2.1", "jane@incmacro.test", "pass"},
    // 5.3 a
    {R"(a.test. TXT "v=spf1 a -all"
        a.test. A 192.0.2.30
        a.test. AAAA 2001:db8::30)", "192.0.2.30", "user@a.test", "pass"},
    {"", "192.0.2.31", "user@a.test", "fail"},
    {"", "2001:db8::30", "user@a.test", "pass"},
    {R"(acidr.test. TXT "v=spf1 a:nothing.test/24 a:mx1.test//64 -all")", "192.0.2.1", "user@acidr.test", "pass"},
    {"", "2001:db8::ffff", "user@acidr.test", "pass"},
    {"", "2001:db9::1", "user@acidr.test", "fail"},
    {R"(aslow.test. TXT "v=spf1 a:slow.test -all")", "192.0.2.1", "user@aslow.test", "temperror"},
    // 5.4 mx
    {R"(mx.test. TXT "v=spf1 mx -all"
        mx.test. MX 10 mx1.test.
        mx.test. MX 20 mx2.test.)", "198.51.100.20", "user@mx.test", "pass"},
    {"", "2001:db8::10", "user@mx.test", "pass"},
    {"", "192.0.2.11", "user@mx.test", "fail"},
    {R"(mxcidr.test. TXT "v=spf1 mx:mx.test/24 -all")", "192.0.2.11", "user@mxcidr.test", "pass"},
    {R"(mxslow.test. TXT "v=spf1 mx -all"
        mxslow.test. MX 10 slow.test.)", "192.0.2.1", "user@mxslow.test", "temperror"},
    // 5.5 ptr
    {R"(ptr.test. TXT "v=spf1 ptr -all"
        host.ptr.test. A 192.0.2.40
        liar.ptr.test. A 192.0.2.99
        40.2.0.192.in-addr.arpa. PTR host.ptr.test.
        41.2.0.192.in-addr.arpa. PTR liar.ptr.test.)", "192.0.2.40", "user@ptr.test", "pass"},
    {"", "192.0.2.41", "user@ptr.test", "fail"},  // the name does not lead back to the IP
    {"", "192.0.2.42", "user@ptr.test", "fail"},  // no PTR record
    {R"(ptrother.test. TXT "v=spf1 ptr:other.test -all")", "192.0.2.40", "user@ptrother.test", "fail"},
    {R"(ptr11.test. TXT "v=spf1 ptr -all"
        43.2.0.192.in-addr.arpa. PTR a1.test.
        43.2.0.192.in-addr.arpa. PTR a2.test.
        43.2.0.192.in-addr.arpa. PTR a3.test.
        43.2.0.192.in-addr.arpa. PTR a4.test.
        43.2.0.192.in-addr.arpa. PTR a5.test.
        43.2.0.192.in-addr.arpa. PTR a6.test.
        43.2.0.192.in-addr.arpa. PTR a7.test.
        43.2.0.192.in-addr.arpa. PTR a8.test.
        43.2.0.192.in-addr.arpa. PTR a9.test.
        43.2.0.192.in-addr.arpa. PTR a10.test.
        43.2.0.192.in-addr.arpa. PTR a11.test.
        a11.test. A 192.0.2.43)", "192.0.2.43", "user@ptr11.test", "fail"},  // the eleventh name is ignored
    // 5.6 ip4 and ip6
    {R"(ip.test. TXT "v=spf1 ip4:192.0.2.128/25 ip6:2001:db8:1::/48 ip4:203.0.113.5 -all")", "192.0.2.200",
     "user@ip.test", "pass"},
    {"", "192.0.2.127", "user@ip.test", "fail"},
    {"", "203.0.113.5", "user@ip.test", "pass"},
    {"", "203.0.113.6", "user@ip.test", "fail"},
    {"", "2001:db8:1:ffff::1", "user@ip.test", "pass"},
    {"", "2001:db8:2::1", "user@ip.test", "fail"},
    {"", "::ffff:192.0.2.200", "user@ip.test", "pass"},  // an IPv4-mapped address is its IPv4 address
    {R"(ipzero.test. TXT "v=spf1 ip4:0.0.0.0/0 -all")", "2001:db8::1", "user@ipzero.test", "fail"},
    // 5.7 exists
    {R"(ex.test. TXT "v=spf1 exists:%{i}.allow.ex.test -all"
        192.0.2.50.allow.ex.test. A 127.0.0.2)", "192.0.2.50", "user@ex.test", "pass"},
    {"", "192.0.2.51", "user@ex.test", "fail"},
    // 6.1 redirect
    {R"(red.test. TXT "v=spf1 redirect=_spf.red.test"
        _spf.red.test. TXT "v=spf1 ip4:192.0.2.60 ~all")", "192.0.2.60", "user@red.test", "pass",
     "red.test → redirect=_spf.red.test → ip4:192.0.2.60 matched"},
    {"", "192.0.2.61", "user@red.test", "softfail"},
    {R"(rednone.test. TXT "v=spf1 redirect=missing.test")", "192.0.2.1", "user@rednone.test", "permerror"},
    {R"(redall.test. TXT "v=spf1 -all redirect=pass.test")", "192.0.2.1", "user@redall.test", "fail"},
    {R"(redmacro.test. TXT "v=spf1 redirect=_spf.%{d}"
        _spf.redmacro.test. TXT "v=spf1 a:%{d}.target.test -all"
        _spf.redmacro.test.target.test. A 192.0.2.62)", "192.0.2.62", "user@redmacro.test", "pass"},
    // 7 macros in terms
    {R"(mac.test. TXT "v=spf1 exists:%{l}.user.%{d} exists:%{l2r-}.dl.%{o} -all"
        jane.user.mac.test. A 127.0.0.2
        b.a.dl.mac.test. A 127.0.0.2)", "192.0.2.1", "jane@mac.test", "pass"},
    {"", "192.0.2.1", "bob@mac.test", "fail"},
    {"", "192.0.2.1", "a-b-c@mac.test", "pass"},
    {R"(mac6.test. TXT "v=spf1 exists:%{ir}.%{v}.six.test -all"
        1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.six.test. A 127.0.0.2)", "2001:db8::1",
     "user@mac6.test", "pass"},
    {R"(macp.test. TXT "v=spf1 exists:%{p}.named.test -all"
        host.macp.test. A 192.0.2.70
        70.2.0.192.in-addr.arpa. PTR host.macp.test.
        host.macp.test.named.test. A 127.0.0.2)", "192.0.2.70", "user@macp.test", "pass"},
    {R"(mail.sender.test. TXT "v=spf1 exists:%{h}.%{l}.helo.test -all"
        mail.sender.test.postmaster.helo.test. A 127.0.0.2)", "192.0.2.1", "", "pass"},  // the HELO identity
};

// No zone line defines slow.test. The proxy leaves its questions unanswered, so the rows that send
// from it, include it, look up its address or name it as mail exchanger run into a timeout and end
// in temperror.
const char* SILENT = R"({"silent": ["slow.test"]})";

// Holds one set of servers for the whole suite: gtest calls the static set-up before the first
// test and the tear-down after the last. Each test builds its own Resolver, so no kept answer
// passes from one test to the next.
class SpfCheck : public ::testing::Test {
protected:
    // Sorts the lines of every row into three zone texts by owner name and only then starts the
    // servers, because NSD is given the finished texts.
    static void SetUpTestSuite() {
        dir_ = new vk::testing::TempDir;
        std::string test_zone = COMMON, v4, v6;
        for (const Row& r : ROWS) {
            std::istringstream lines(r.records);
            for (std::string line; std::getline(lines, line);) {
                // Rows are indented inside their raw strings, and a zone-file line that begins
                // with a blank takes over the previous record's owner. The indentation has to go
                // before the name can be read.
                const auto start = line.find_first_not_of(' ');
                if (start == std::string::npos) continue;
                line = line.substr(start) + "\n";
                // Owner names in rows are written in full with the final dot, and the suffix test
                // depends on it: 40.2.0.192.in-addr.arpa. goes to the IPv4 reverse zone, while
                // host.ptr.test. stays under test. The conditional yields the chosen string
                // itself, so += appends to that zone and not to a copy.
                const std::string name = line.substr(0, line.find(' '));
                (name.ends_with(".in-addr.arpa.") ? v4 : name.ends_with(".ip6.arpa.") ? v6 : test_zone) += line;
            }
        }
        // The order is fixed by what each step needs: the directory's path for both servers, and
        // NSD's address for the proxy. The reverse zones are served even when no row adds a line
        // to them.
        nsd_ = new vk::testing::NsdServer(dir_->path, {{"test", test_zone}, {"in-addr.arpa", v4}, {"ip6.arpa", v6}});
        proxy_ = new vk::testing::FakeDns(dir_->path, SILENT, {"--upstream", nsd_->server()});
    }
    static void TearDownTestSuite() {
        // Reverse order of creation, since the proxy forwards to NSD and both were given the
        // directory's path. If set-up stopped halfway, the remaining pointers are null and
        // deleting them does nothing.
        delete proxy_;
        delete nsd_;
        delete dir_;
    }
    // The wait bounds how long an unanswered question is held, and so how long the slow.test rows
    // take; the test of stopping passes a much longer one. proxy_ must already be set, so this can
    // be called only after the suite's set-up.
    static ResolverConfig config(std::chrono::milliseconds wait = 500ms) {
        ResolverConfig cfg;
        cfg.servers = {proxy_->server()};
        cfg.wait = wait;
        return cfg;
    }
    static inline vk::testing::TempDir* dir_ = nullptr;
    static inline vk::testing::NsdServer* nsd_ = nullptr;
    static inline vk::testing::FakeDns* proxy_ = nullptr;
};

TEST_F(SpfCheck, TableOfCases) {
    std::vector<SpfQuery> queries;
    // The HELO name is the same for all rows but matters only where the sender is empty. The last
    // row is then checked as postmaster at mail.sender.test, so that %{h}.%{l}.helo.test becomes
    // mail.sender.test.postmaster.helo.test, the name its zone line defines.
    for (const Row& r : ROWS) queries.push_back(SpfQuery{r.ip, "", r.sender, "mail.sender.test"});
    Resolver resolver(config());
    // All at once, as the report evaluates them: every question in flight together.
    const std::vector<SpfOutcome> got = check_hosts(queries, resolver);
    // Outcomes are matched to rows by position, so a difference in size has to end the test before
    // the loop indexes ROWS.
    ASSERT_EQ(got.size(), std::size(ROWS));
    for (std::size_t i = 0; i < got.size(); ++i) {
        const Row& r = ROWS[i];
        // Several rows share a sender, so the IP and the zero-based index in ROWS are added to
        // tell which one failed.
        SCOPED_TRACE(std::string(r.sender) + " from " + r.ip + " (row " + std::to_string(i) + ")");
        EXPECT_EQ(spf_result_word(got[i].result), r.result) << spf_path_text(got[i]);
        if (r.path) {
            EXPECT_EQ(spf_path_text(got[i]), r.path);
        }
    }
}

TEST_F(SpfCheck, CountsLookupsAndVoidLookups) {
    struct Case {
        const char* sender;
        const char* ip;
        int lookups;
        int voids;
        const char* problem;
    };
    // Fetching the sender's own record is not counted, as slow.test shows with 0. Each include, a,
    // mx and exists counts one, even for a name asked before: ten includes of neutral.test make
    // 10. The term that breaks a limit is counted too, so limit11.test stops at 11 lookups and
    // void3.test at 3 void ones. ip4 costs nothing, which leaves inc.test at 1 for its include.
    const Case cases[] = {
        {"user@limit10.test", "192.0.2.1", 10, 0, ""},
        {"user@limit11.test", "192.0.2.1", 11, 0, "more than 10 DNS lookups"},
        {"user@void2.test", "192.0.2.1", 2, 2, ""},
        {"user@void3.test", "192.0.2.1", 3, 3, "more than 2 void lookups"},
        {"user@inc.test", "192.0.2.9", 1, 0, ""},
        {"user@ip.test", "192.0.2.200", 0, 0, ""},
        {"user@slow.test", "192.0.2.1", 0, 0, "DNS lookup failed for TXT slow.test: Timeout while contacting DNS servers"},
    };
    std::vector<SpfQuery> queries;
    for (const Case& c : cases) queries.push_back(SpfQuery{c.ip, "", c.sender, ""});
    Resolver resolver(config());
    const auto got = check_hosts(queries, resolver);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].sender);
        EXPECT_EQ(got[i].lookups, cases[i].lookups);
        EXPECT_EQ(got[i].void_lookups, cases[i].voids);
        EXPECT_EQ(got[i].problem, cases[i].problem);
    }
}

TEST_F(SpfCheck, ExplanationOnlyFromTheRecordThatFailed) {
    // exp= of the deciding record, with its macros; none from an included record (section 6.2).
    vk::testing::TempDir dir;
    vk::testing::NsdServer nsd(dir.path, {{"test", R"(
exp.test. TXT "v=spf1 include:inner.test -all exp=why.exp.test"
why.exp.test. TXT "%{i} is not one of %{d}'s designated mail servers."
inner.test. TXT "v=spf1 ip4:192.0.2.5 -all exp=other.exp.test"
other.exp.test. TXT "wrong one"
)"}});
    ResolverConfig cfg;
    cfg.servers = {nsd.server()};
    Resolver resolver(cfg);
    const std::vector<SpfQuery> q{{"192.0.2.1", "", "user@exp.test", ""}, {"192.0.2.5", "", "user@exp.test", ""}};
    const auto got = check_hosts(q, resolver);
    EXPECT_EQ(got[0].result, SpfResult::fail);
    EXPECT_EQ(got[0].explanation, "192.0.2.1 is not one of exp.test's designated mail servers.");
    EXPECT_EQ(got[1].result, SpfResult::pass);
    EXPECT_EQ(got[1].explanation, "");
}

TEST_F(SpfCheck, OverallTimeLimitGivesTemperror) {
    // Each include's record comes 400 ms late; with a one-second limit the chain cannot finish.
    vk::testing::TempDir dir;
    vk::testing::NsdServer nsd(dir.path, {{"test", R"(
late.test. TXT "v=spf1 include:l1.test -all"
l1.test. TXT "v=spf1 include:l2.test -all"
l2.test. TXT "v=spf1 include:l3.test -all"
l3.test. TXT "v=spf1 include:l4.test -all"
l4.test. TXT "v=spf1 +all"
)"}});
    vk::testing::FakeDns proxy(dir.path, R"({"delay": {"l1.test": 400, "l2.test": 400, "l3.test": 400, "l4.test": 400}})",
                          {"--upstream", nsd.server()});
    ResolverConfig cfg;
    cfg.servers = {proxy.server()};
    Resolver resolver(cfg);
    SpfLimits limits;
    // Each name is learned only from the record before it, so the delays add up to 4 × 400 = 1600
    // ms. Given that time the chain would end in a pass at l4.test's +all; at 1000 ms the third
    // delayed record is still on its way.
    limits.time_limit = 1000ms;
    const std::vector<SpfQuery> q{{"192.0.2.1", "", "user@late.test", ""}};
    const auto got = check_hosts(q, resolver, limits);
    EXPECT_EQ(got[0].result, SpfResult::temperror);
    EXPECT_EQ(got[0].problem, "no answer within 1 s");
}

TEST_F(SpfCheck, StopTakesEffectWithinTwoSeconds) {
    // The thread holds the flag through its own copy of the shared_ptr, while the Resolver gets
    // only the raw pointer. cancel is declared before the Resolver and so outlives it.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    ResolverConfig cfg = config(10000ms);  // a query that is never answered would wait 10 s
    Resolver resolver(cfg, cancel.get());
    const std::vector<SpfQuery> q{{"192.0.2.1", "", "user@slow.test", ""}};
    std::thread stopper([cancel] {
        std::this_thread::sleep_for(300ms);
        cancel->store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    // An expectation and not an assertion: returning from the test here would destroy a thread
    // that is still joinable, which ends the whole program.
    EXPECT_THROW(check_hosts(q, resolver), RunCancelled);
    stopper.join();
    // The flag is set after 300 ms, while the question itself may wait 10 s. Staying under two
    // seconds shows that the flag is noticed during the wait and not just between questions.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(SpfCheck, TreeShowsEveryIncludeWithItsCost) {
    vk::testing::TempDir dir;
    vk::testing::NsdServer nsd(dir.path, {{"test", R"(
tree.test. TXT "v=spf1 mx include:_spf.a.test include:b.test exists:%{i}.x.tree.test redirect=r.test"
tree.test. MX 10 mx1.tree.test.
_spf.a.test. TXT "v=spf1 include:deep.test a:none.test ip4:192.0.2.0/24 ~all"
deep.test. TXT "v=spf1 a mx -all"
deep.test. A 192.0.2.1
b.test. TXT "hello"
r.test. TXT "v=spf1 -all"
)"}});
    ResolverConfig cfg;
    cfg.servers = {nsd.server()};
    Resolver resolver(cfg);
    const SpfTreeNode tree = spf_tree("tree.test", resolver);
    EXPECT_EQ(tree.record, "v=spf1 mx include:_spf.a.test include:b.test exists:%{i}.x.tree.test redirect=r.test");
    // Only terms that lead to another record become children, here two includes and the redirect.
    // mx and exists show up solely in the cost of the node they stand in.
    ASSERT_EQ(tree.children.size(), 3u);
    EXPECT_EQ(tree.children[0].term, "include:_spf.a.test");
    EXPECT_EQ(tree.children[0].cost, 5);  // itself, a:none.test, include:deep.test and deep's a and mx
    EXPECT_EQ(tree.children[0].void_lookups, 2);  // none.test has no address, deep.test no MX
    ASSERT_EQ(tree.children[0].children.size(), 1u);
    EXPECT_EQ(tree.children[0].children[0].cost, 3);
    EXPECT_EQ(tree.children[1].term, "include:b.test");
    // b.test does have a TXT record, but not an SPF one. The include is reported as a problem and
    // still adds its one lookup to the total.
    EXPECT_EQ(tree.children[1].problem, "no SPF record");
    EXPECT_EQ(tree.children[2].term, "redirect=r.test");
    EXPECT_EQ(tree.children[2].cost, 1);
    EXPECT_EQ(tree.cost, 1 + 5 + 1 + 1 + 1);  // mx, the a.test include, b.test, exists, redirect
    // The exists term contains %{i}, and a tree is built without a client IP, so the term adds to
    // the cost but not to the void lookups. Both void ones come up from the _spf.a.test branch.
    EXPECT_EQ(tree.void_lookups, 2);
}

// ---- What one record can make the check do ------------------------------------------------------------------

// A zone-file TXT value: the text in quoted strings of at most 250 characters, which the resolver joins again.
std::string txt_strings(const std::string& text) {
    std::string out;
    // 250 stays below the 255 bytes that one DNS character string can hold; a text of 600
    // characters becomes strings of 250, 250 and 100. Only the first goes without a leading space,
    // because out is no longer empty after it. Nothing is escaped, so the text must not contain
    // quotes or backslashes.
    for (std::size_t i = 0; i < text.size(); i += 250) out += (out.empty() ? "\"" : " \"") + text.substr(i, 250) + "\"";
    return out;
}

// Ten MX lookups under names that spell the IP: every IP checked is ten questions of the record owner's naming.
std::string per_ip_record() {
    std::string r = "v=spf1";
    for (int i = 0; i < 10; ++i) r += " mx:%{i}.m" + std::to_string(i) + ".evil.test";
    return r + " -all";
}

// A record of 45 KB that ends in a question per IP.
std::string big_record() {
    std::string r = "v=spf1";
    for (int i = 0; i < 3000; ++i) r += " ip4:10.255." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    return r + " exists:%{i}.x.big.test -all";
}

std::string budget_zone() {
    std::string z = "evil.test. TXT " + txt_strings(per_ip_record()) + "\nmx.evil.test. A 198.51.100.1\n";
    // A wildcard covers several labels at once, so *.m0.evil.test answers for
    // 10.0.0.1.m0.evil.test. Every such name leads to the one host mx.evil.test, whose address is
    // no client's, so the mx terms never match.
    for (int i = 0; i < 10; ++i) z += "*.m" + std::to_string(i) + ".evil.test. MX 10 mx.evil.test.\n";
    // Nothing is defined under x.big.test, so the final exists gives one void lookup per check.
    // That is within the two allowed, and -all decides.
    z += "big.test. TXT " + txt_strings(big_record()) + "\n";
    z += "good.test. TXT \"v=spf1 ip4:192.0.2.0/24 -all\"\n";
    return z;
}

TEST(SpfBudget, QueriesAndAnswerBytesAreCappedPerDomainAndPerRun) {
    vk::testing::TempDir dir;
    vk::testing::NsdServer nsd(dir.path, {{"test", budget_zone()}});
    constexpr int IPS = 300;
    struct Case {
        const char* what;
        const char* domain;  // the hostile sender's
        // The domain caps go into SpfLimits and the run caps into ResolverConfig. A run cap of 0
        // means no cap, which the rows that expect every check to finish depend on.
        std::size_t domain_queries, domain_bytes, run_queries, run_bytes;
        bool spent;
    };
    const SpfLimits defaults;
    // Read from SpfLimits itself, so a row can change one cap and leave the others at their
    // defaults. The first row needs 300 × 10 = 3000 MX questions and must still finish, so a
    // default for queries_per_domain below that would make it fail.
    const std::size_t dq = defaults.queries_per_domain, db = defaults.answer_bytes_per_domain;
    const Case cases[] = {
        {"per-IP names within the default caps", "evil.test", dq, db, 0, 0, false},
        {"per-IP names, domain cap", "evil.test", 100, db, 0, 0, true},
        {"per-IP names, run cap", "evil.test", dq, db, 100, 0, true},
        {"a big record within the default caps", "big.test", dq, db, 0, 0, false},
        {"a big record, domain bytes cap", "big.test", dq, 10000, 0, 0, true},
        {"a big record, run bytes cap", "big.test", dq, db, 0, 10000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResolverConfig cfg;
        cfg.servers = {nsd.server()};
        cfg.max_queries = c.run_queries;
        cfg.max_answer_bytes = c.run_bytes;
        Resolver resolver(cfg);
        SpfLimits limits;
        limits.queries_per_domain = c.domain_queries;
        limits.answer_bytes_per_domain = c.domain_bytes;
        // The user's own domain first, then the hostile one, IP by IP: the own domain's checks must not pay.
        std::vector<SpfQuery> queries;
        for (int i = 0; i < IPS; ++i) {
            const std::string ip = "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
            queries.push_back(SpfQuery{ip, "", "user@good.test", ""});
            queries.push_back(SpfQuery{ip, "", std::string("user@") + c.domain, ""});
        }
        const auto got = check_hosts(queries, resolver, limits);
        int good_fail = 0, bad_fail = 0, bad_unchecked = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Queries were added in pairs, so even positions belong to good.test and odd ones to
            // the row's domain. No client is allowed by either record, which makes fail the sign
            // of a check that ran to its end.
            if (i % 2 == 0) {
                good_fail += got[i].result == SpfResult::fail;
                continue;
            }
            bad_fail += got[i].result == SpfResult::fail;
            // Every hostile check either ends or is left unchecked, never failed by a lookup.
            if (got[i].result != SpfResult::fail && got[i].problem != SPF_BUDGET_SPENT) ADD_FAILURE() << got[i].problem;
            if (got[i].problem == SPF_BUDGET_SPENT) {
                ++bad_unchecked;
                EXPECT_EQ(got[i].result, SpfResult::temperror);
            }
        }
        // A run cap is shared by all domains, so good.test may go short as well in those rows and
        // is not held to the full count.
        if (c.run_queries == 0 && c.run_bytes == 0) {
            EXPECT_EQ(good_fail, IPS);  // another domain's spent budget is not this one's
        }
        // Without a spent cap every check has to reach -all, and the bounds below, which are about
        // stopping early, do not apply.
        if (!c.spent) {
            EXPECT_EQ(bad_fail, IPS);
            EXPECT_FALSE(resolver.budget_spent());
            continue;
        }
        // Over 150 of the 300 checks must stay open. With 100 questions and ten per IP, for
        // example, no more than ten IPs can have all their MX answers.
        EXPECT_GT(bad_unchecked, IPS / 2);
        if (c.domain_queries < dq) {
            EXPECT_LE(resolver.asked(), c.domain_queries + 3);  // and the TXT of good.test, the A of mx.evil.test
        }
        if (c.run_queries) {
            EXPECT_TRUE(resolver.budget_spent());
            EXPECT_LE(resolver.asked(), c.run_queries);
        }
        if (c.run_bytes) {
            EXPECT_TRUE(resolver.budget_spent());
            EXPECT_LT(resolver.asked(), 10u);  // the big answer spent it: no question per IP followed
        }
        if (c.domain_bytes < db) {
            // The single 45 KB answer is already past the 10,000 bytes, so only a handful of
            // questions are sent instead of one per IP.
            EXPECT_LT(resolver.asked(), 10u);
        }
    }
}

TEST(SpfBudget, TheTimeLimitHoldsWhileAnswersAreAwaited) {
    // The answers come 3 s late and each query would wait 5 s for them: only a deadline inside the wait
    // ends the check at its one-second limit; waiting for the answer would give the record's fail.
    vk::testing::TempDir dir;
    vk::testing::NsdServer nsd(dir.path, {{"test", "late.test. TXT \"v=spf1 -all\"\n"}});
    vk::testing::FakeDns proxy(dir.path, R"({"delay": {"late.test": 3000}})", {"--upstream", nsd.server()});
    ResolverConfig cfg;
    cfg.servers = {proxy.server()};
    cfg.wait = 5000ms;
    {
        // Each block has a Resolver of its own, since an answer or a deadline left from the first
        // would change what the second measures.
        Resolver resolver(cfg);
        SpfLimits limits;
        limits.time_limit = 1000ms;
        const std::vector<SpfQuery> q{{"192.0.2.1", "", "user@late.test", ""}, {"192.0.2.2", "", "user@late.test", ""}};
        const auto got = check_hosts(q, resolver, limits);
        for (const SpfOutcome& o : got) {
            EXPECT_EQ(o.result, SpfResult::temperror);
            EXPECT_EQ(o.problem, "no answer within 1 s");
        }
        EXPECT_FALSE(resolver.out_of_time()) << "the resolver's own deadline comes back";
    }
    {
        Resolver resolver(cfg);
        // spf_tree() is called without limits, so the deadline is set on the Resolver itself. 500
        // ms falls well before the answer at 3 s, and the tree has to say that the record was not
        // checked, not that there is none.
        resolver.set_deadline(std::chrono::steady_clock::now() + 500ms);
        const SpfTreeNode tree = spf_tree("late.test", resolver);
        EXPECT_EQ(tree.record, "");
        EXPECT_EQ(tree.problem, "not checked: no answer in time");
    }
}

TEST(SpfBudget, RecordTextsInPathsAndProblemsAreCut) {
    // 50 KB records: one broken, one whose long term matches; the path and the problem show their start only.
    const std::string junk(50000, 'x');
    std::string long_name;
    for (int i = 0; i < 1000; ++i) long_name += "yyyy.";
    long_name += "test";  // 5 KB; its last 253 characters are the name asked
    vk::testing::TempDir dir;
    vk::testing::NsdServer nsd(dir.path, {{"test", "broken.test. TXT " + txt_strings("v=spf1 foo:" + junk + " -all") +
                                                  "\nlong.test. TXT " + txt_strings("v=spf1 ip4:192.0.2.1 ?exists:" + long_name + " -all") +
                                                  "\n*.test. A 127.0.0.2\n"}});
    ResolverConfig cfg;
    cfg.servers = {nsd.server()};
    Resolver resolver(cfg);
    const std::vector<SpfQuery> q{{"192.0.2.1", "", "user@broken.test", ""}, {"192.0.2.9", "", "a@long.test", ""}};
    const auto got = check_hosts(q, resolver);
    EXPECT_EQ(got[0].result, SpfResult::permerror);
    // A quoted term is cut after 200 characters, with the ellipsis on top: foo: takes 4 and leaves
    // 196. For the path of long.test below, ?exists: takes 8 and leaves 192.
    EXPECT_EQ(got[0].problem, "SPF record of broken.test: unknown mechanism: foo:" + std::string(196, 'x') + "\u2026");
    EXPECT_EQ(spf_path_text(got[0]), "broken.test \u2192 " + got[0].problem);
    EXPECT_EQ(got[1].result, SpfResult::neutral);
    EXPECT_EQ(spf_path_text(got[1]), "long.test \u2192 ?exists:" + long_name.substr(0, 192) + "\u2026 matched");

    const SpfTreeNode tree = spf_tree("broken.test", resolver);
    // The tree gives the parser's message without naming the domain in front, unlike the outcome
    // above, but the term is cut at the same length.
    EXPECT_EQ(tree.problem, "unknown mechanism: foo:" + std::string(196, 'x') + "\u2026");
}

}  // namespace
}  // namespace vk
