/*
 * Runs a Resolver against a local NSD server, reached through a proxy that stays silent for one
 * name, so that real DNS answers and a timeout can both be seen. Both tests follow one path:
 * questions are queued with ask(), sent by run() and read back with answer() by type and name. The
 * first looks at statuses, records and TTLs inside one Resolver; the second builds a new Resolver
 * per row, so answers can carry over through the LookupCache alone.
 */
#include "enrich/resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "enrich/cache.h"
#include "enrich/local_services.h"
#include "enrich/nsd_server.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

// DNS names ignore case, so noTxt answers for notxt.test too; it has an address only, which makes
// a TXT question come back empty rather than as a missing name.
const char* ZONE = R"(
$TTL 600
txt     TXT "one" " two"
txt     TXT "second record"
noTxt   A   192.0.2.1
mx      MX  20 b.mx.test.
mx      MX  10 a.mx.test.
both    A   192.0.2.7
both    AAAA 2001:db8::7
)";

// Members are built in this order and destroyed in reverse: the directory first, since both
// servers are given its path, then NSD, whose address the proxy needs as its upstream.
struct Servers {
    vk::testing::TempDir dir;
    vk::testing::NsdServer nsd{dir.path, {{"test", ZONE}}};
    vk::testing::FakeDns proxy{dir.path, R"({"silent": ["silent.test"]})", {"--upstream", nsd.server()}};
    ResolverConfig config() const {
        ResolverConfig cfg;
        cfg.servers = {proxy.server()};
        cfg.wait = 400ms;
        return cfg;
    }
};

// What came back is kept apart: records, a name without the type, a name that does not exist, and no answer.
TEST(Resolver, AnswersKeepFailuresApartFromMissingRecords) {
    Servers s;
    Resolver r(s.config());
    struct Case {
        DnsType type;
        const char* name;
        DnsStatus status;
        std::vector<std::string> records;
    };
    const Case cases[] = {
        {DnsType::txt, "txt.test", DnsStatus::ok, {"one two", "second record"}},  // strings of a record joined
        {DnsType::txt, "notxt.test", DnsStatus::empty, {}},
        {DnsType::txt, "missing.test", DnsStatus::nxdomain, {}},
        {DnsType::txt, "silent.test", DnsStatus::failed, {}},
        {DnsType::mx, "mx.test", DnsStatus::ok, {"a.mx.test", "b.mx.test"}},  // most preferred first
        {DnsType::a, "both.test", DnsStatus::ok, {"192.0.2.7"}},
        {DnsType::aaaa, "both.test", DnsStatus::ok, {"2001:db8::7"}},
        {DnsType::ptr, "not-an-ip", DnsStatus::failed, {}},
    };
    for (const Case& c : cases) r.ask(c.type, c.name);
    ASSERT_TRUE(r.run());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DnsAnswer* a = r.answer(c.type, c.name);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->status, c.status);
        std::vector<std::string> got = a->records;
        // The order of TXT records within an answer is not fixed, so they are sorted before
        // comparing; MX is compared as it comes, because its order by preference is under test.
        if (c.type == DnsType::txt) std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.records);
        EXPECT_EQ(a->error.empty(), c.status != DnsStatus::failed) << a->error;
    }
    EXPECT_EQ(r.answer(DnsType::txt, "txt.test")->ttl, 600u);
    EXPECT_EQ(r.answer(DnsType::txt, "missing.test")->ttl, 300u) << "the SOA's TTL bounds a negative answer";

    // Asked again, nothing is sent: the run keeps its answers.
    const std::size_t before = s.proxy.queries().size();
    for (const Case& c : cases) r.ask(c.type, c.name);
    ASSERT_TRUE(r.run());
    EXPECT_EQ(s.proxy.queries().size(), before);
}

// Answers go to the lookup cache for their TTL, keyed by the servers asked; failures never do.
TEST(Resolver, CacheKeepsAnswersForTheirTtlPerResolver) {
    Servers s;
    std::int64_t now = 1'700'000'000;
    std::ostringstream sink;
    // The lambda reads now by reference, so setting it in the loop below moves the cache's clock.
    auto cache = LookupCache::open(s.dir.path / "c.sqlite", 30, sink, [&] { return now; });
    ASSERT_TRUE(cache);
    auto ask_all = [&](const ResolverConfig& cfg, bool through_proxy) {
        Resolver r(cfg);
        r.use_cache(cache.get());
        for (const char* n : {"txt.test", "missing.test", "silent.test"}) r.ask(DnsType::txt, n);
        EXPECT_TRUE(r.run());
        EXPECT_EQ(r.answer(DnsType::txt, "txt.test")->records.size(), 2u);
        EXPECT_EQ(r.answer(DnsType::txt, "missing.test")->status, DnsStatus::nxdomain);
        if (through_proxy) {
            EXPECT_EQ(r.answer(DnsType::txt, "silent.test")->status, DnsStatus::failed);
        }
        return r.asked();
    };
    struct Case {
        const char* what;
        std::int64_t later;
        bool direct;  // NSD itself instead of the proxy: another resolver
        std::size_t asked;
    };
    // Rows share one cache and must keep their order. The negative answer fetched again at 301
    // lasts until 301 + 300 = 601, so at 601 it is gone together with the TXT answer of second 0,
    // and all three names are asked.
    const Case cases[] = {
        {"first run", 0, false, 3},
        {"again at once: only the failure", 0, false, 1},
        {"past the negative TTL (300 s)", 301, false, 2},
        {"past the TTL (600 s)", 601, false, 3},
        {"another resolver", 601, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        now = 1'700'000'000 + c.later;
        ResolverConfig cfg = s.config();
        if (c.direct) cfg.servers = {s.nsd.server()};
        EXPECT_EQ(ask_all(cfg, !c.direct), c.asked);
    }
    EXPECT_EQ(sink.str(), "");
}

}  // namespace
}  // namespace vk
