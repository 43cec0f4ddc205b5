/*
 * Runs rdns_lookup and its configuration helpers, mostly against FakeDns, a child process that
 * answers from a JSON zone and logs the queries it receives. A test writes the zone, points a
 * ResolverConfig at the server's port, runs the lookup and compares the returned map with the
 * expected names. The printed lines, RdnsStats and the query log then show how the result came
 * about: what was asked, how often, and what the cache supplied. Time-outs are real, so the waits
 * chosen here have to fit the delays in the zone.
 */
#include "enrich/rdns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "common/errors.h"

#include "enrich/cache.h"
#include "enrich/local_services.h"

namespace vk {

// Lets GoogleTest print a readable value when a comparison fails. It stands outside the unnamed
// namespace because GoogleTest finds it by argument-dependent lookup in vk, the namespace of
// RdnsName.
void PrintTo(const RdnsName& n, std::ostream* os) { *os << '"' << n.host << '"' << (n.confirmed ? " confirmed" : ""); }

namespace {

using namespace std::chrono_literals;
using Entries = std::vector<std::pair<std::string, RdnsName>>;

// Copying the map into a vector in iteration order makes a comparison check the order of the
// entries as well as their contents.
Entries entries(const RdnsMap& m) { return {m.begin(), m.end()}; }

// Fast time-outs keep the tests short; the default bound is checked on its own below.
ResolverConfig config_for(const vk::testing::FakeDns& dns, std::chrono::milliseconds wait = 400ms) {
    ResolverConfig cfg;
    cfg.servers = {dns.server()};
    cfg.wait = wait;
    return cfg;
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Names, their forward confirmation and the IPs without a name, in input order whatever order answers come in.
const char* ZONE = R"({
  "ptr": {"192.0.2.1": "mail.example.com", "192.0.2.2": "mail-relay.google.com", "192.0.2.3": "noaddr.example",
          "2001:db8::5": "v6.example", "192.0.2.6": "192.0.2.6", "192.0.2.7": "slowfwd.example",
          "192.0.2.8": "multi.example"},
  "addr": {"mail.example.com": ["192.0.2.1"], "mail-relay.google.com": ["198.51.100.9"],
           "v6.example": ["2001:db8::5", "192.0.2.99"], "multi.example": ["192.0.2.80", "192.0.2.8"]},
  "silent": ["slowfwd.example", "192.0.2.9"],
  "delay": {"192.0.2.1": 300}
})";

TEST(RdnsLookup, NamesAreForwardConfirmedOnlyWhenTheNameLeadsBackToTheIp) {
    vk::testing::TempDir dir;
    vk::testing::FakeDns dns(dir.path, ZONE);
    const std::vector<std::string> ips{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "2001:db8::5",
                                       "192.0.2.6", "192.0.2.7", "192.0.2.8", "192.0.2.9", "not-an-ip"};
    std::ostringstream out;
    RdnsStats stats;
    const RdnsMap map = rdns_lookup(ips, out, nullptr, config_for(dns), &stats);
    // The count is of the input as given, so it includes the entry that is not an address.
    EXPECT_EQ(out.str(), "  Reverse DNS for 10 IP(s)…\n");
    EXPECT_EQ(entries(map), (Entries{
                                {"192.0.2.1", {"mail.example.com", true}},       // answered last, listed first
                                {"192.0.2.2", {"mail-relay.google.com", false}},  // the name points elsewhere
                                {"192.0.2.3", {"noaddr.example", false}},         // the name has no address
                                {"192.0.2.4", {"", false}},                       // no PTR record
                                {"2001:db8::5", {"v6.example", true}},            // confirmed by AAAA
                                {"192.0.2.6", {"192.0.2.6", false}},              // a "name" that is an address
                                {"192.0.2.7", {"slowfwd.example", false}},        // forward lookup never answered
                                {"192.0.2.8", {"multi.example", true}},           // any of the addresses will do
                                {"192.0.2.9", {"", false}},                       // PTR lookup never answered
                                {"not-an-ip", {"", false}},
                            }));
    const auto q = dns.queries();
    EXPECT_EQ(count_of(q, "PTR 9.2.0.192.in-addr.arpa"), 1u) << "one try only";
    EXPECT_EQ(count_of(q, "A 192.0.2.6"), 0u) << "an address is not looked up as a name";
    EXPECT_EQ(count_of(q, "A slowfwd.example"), 1u);
    // The malformed entry keeps its place in the map with an empty name, but must never reach the
    // server.
    EXPECT_EQ(std::count_if(q.begin(), q.end(), [](const std::string& l) { return l.find("not-an-ip") != l.npos; }), 0);
    // The suffix marks a name that failed its forward check. An IP without a name is also
    // unconfirmed, yet shows as an empty string with no suffix.
    EXPECT_EQ(shown_host(map.at("192.0.2.2")), "mail-relay.google.com (unconfirmed)");
    EXPECT_EQ(shown_host(map.at("192.0.2.1")), "mail.example.com");
    EXPECT_EQ(shown_host(map.at("192.0.2.4")), "");
}

TEST(RdnsLookup, EmptyListPrintsAndAsksNothing) {
    vk::testing::TempDir dir;
    vk::testing::FakeDns dns(dir.path, "{}");
    std::ostringstream out;
    EXPECT_TRUE(rdns_lookup({}, out, nullptr, config_for(dns)).empty());
    EXPECT_EQ(out.str(), "  Reverse DNS for 0 IP(s)…\n");
    EXPECT_TRUE(dns.queries().empty());
}

// 1,200 lookups that are never answered: the first 1,000 go out at once, the rest as slots free up, each once.
TEST(RdnsLookup, AtMostAThousandQueriesInFlight) {
    vk::testing::TempDir dir;
    std::string silent;
    std::vector<std::string> ips;
    for (int i = 0; i < 1200; ++i) {
        // Splitting i into two octets keeps the addresses distinct and valid: the last one, i =
        // 1199, gives 10.9.4.175.
        ips.push_back("10.9." + std::to_string(i / 256) + "." + std::to_string(i % 256));
        silent += (i ? ", \"" : "\"") + ips.back() + "\"";
    }
    vk::testing::FakeDns dns(dir.path, "{\"silent\": [" + silent + "]}");
    std::ostringstream out;
    RdnsStats stats;
    // Slots free up only when queries time out here, so the last 200 lookups have to wait for the
    // first 300 ms round to expire.
    const RdnsMap map = rdns_lookup(ips, out, nullptr, config_for(dns, 300ms), &stats);
    // An exact match checks both sides: the bound is never exceeded, and it is fully used.
    EXPECT_EQ(stats.peak_in_flight, 1000u);
    ASSERT_EQ(map.size(), 1200u);
    EXPECT_EQ(map.begin()->first, ips.front());
    for (const auto& [ip, name] : map) EXPECT_EQ(name.host, "") << ip;
    // One query for each address means that none was repeated and none was dropped while waiting
    // for a slot.
    EXPECT_EQ(dns.queries().size(), 1200u);
}

// The defaults the stage runs with: one try of 3 s per query, 1,000 in flight; an unanswered query is not repeated.
TEST(RdnsLookup, DefaultBoundIsOneTryOfThreeSeconds) {
    const ResolverConfig def;
    EXPECT_EQ(def.wait, 3000ms);
    EXPECT_EQ(def.tries, 1);
    EXPECT_EQ(def.max_in_flight, 1000u);
    EXPECT_TRUE(def.servers.empty()) << "the system's configuration unless told otherwise";

    vk::testing::TempDir dir;
    vk::testing::FakeDns dns(dir.path, R"({"silent": ["192.0.2.77"]})");
    // Only the server is replaced, so this lookup really sits out the default 3 s wait.
    ResolverConfig cfg = def;
    cfg.servers = {dns.server()};
    std::ostringstream out;
    EXPECT_EQ(rdns_lookup(std::vector<std::string>{"192.0.2.77"}, out, nullptr, cfg).at("192.0.2.77").host, "");
    EXPECT_EQ(dns.queries(), (std::vector<std::string>{"PTR 77.2.0.192.in-addr.arpa"}));
}

TEST(RdnsLookup, ResolvConfFromTheEnvironmentNamesTheServer) {
    vk::testing::TempDir dir;
    vk::testing::FakeDns dns(dir.path, ZONE);
    ::setenv("VELMORAKIST_RESOLV_CONF", dns.resolv_conf().c_str(), 1);
    // The variable is read during this call and the result stands on its own, so it can be unset
    // at once. Unsetting it also keeps it from reaching later tests in the same process.
    const ResolverConfig cfg = resolver_config();
    ::unsetenv("VELMORAKIST_RESOLV_CONF");
    EXPECT_EQ(cfg.servers, std::vector<std::string>{dns.server()});
    EXPECT_EQ(cfg.problem, "");
    EXPECT_TRUE(resolver_config().servers.empty());

    ::setenv("VELMORAKIST_RESOLV_CONF", (dir.path / "missing.conf").c_str(), 1);
    // A file that cannot be read is reported through the problem field; the call itself does not
    // throw.
    EXPECT_NE(resolver_config().problem, "");
    ::unsetenv("VELMORAKIST_RESOLV_CONF");
}

TEST(NameserversOf, OnlyAddressesWithValidPorts) {
    const std::string text =
        "# comment\nsearch example.com\nnameserver 127.0.0.1\nnameserver 127.0.0.1:5353\n"
        "nameserver [::1]:53\nnameserver ::1\nnameserver dns.example\nnameserver 127.0.0.1:99999\n"
        "nameserver 127.0.0.1:53,8.8.8.8\n  nameserver\t192.0.2.53  \noptions ndots:5\n";
    // Dropped are the host name, port 99999, which is above 65535, and the comma-separated pair.
    // The line with leading blanks and a tab still counts, and IPv6 is taken bare or in brackets
    // with a port.
    EXPECT_EQ(nameservers_of(text), (std::vector<std::string>{"127.0.0.1", "127.0.0.1:5353", "[::1]:53", "::1",
                                                              "192.0.2.53"}));
}

// 127.0.0.1 is named from the hosts file under the system's configuration, so this needs no DNS server.
TEST(RdnsLookup, SystemConfigurationNamesLoopback) {
    std::ostringstream out;
    // The name differs between machines, so the test asks only that there is one.
    const RdnsMap map = rdns_lookup(std::vector<std::string>{"127.0.0.1"}, out, nullptr, ResolverConfig{});
    EXPECT_FALSE(map.at("127.0.0.1").host.empty());
}

// A second run asks nothing; negative answers (no name, no answer, a forward check that got no answer) are
// kept for a day, names for the cache's age.
TEST(RdnsLookup, CacheAnswersRepeatRunsWithinTheirAge) {
    vk::testing::TempDir dir;
    vk::testing::FakeDns dns(dir.path, ZONE);
    const std::vector<std::string> ips{"192.0.2.1", "192.0.2.2", "192.0.2.4", "192.0.2.7", "192.0.2.9"};
    std::int64_t now = 1'700'000'000;
    std::ostringstream sink;
    // The clock lambda reads now by reference, so assigning to now later ages the entries without
    // any waiting.
    auto cache = LookupCache::open(dir.path / "c.sqlite", 30, sink, [&] { return now; });
    ASSERT_TRUE(cache);
    const RdnsMap first = rdns_lookup(ips, sink, cache.get(), config_for(dns));
    EXPECT_EQ(sink.str(), "  Reverse DNS for 5 IP(s)…\n") << "no cache warning";
    const std::size_t asked_first = dns.queries().size();

    struct Case {
        int days_later;
        std::size_t from_cache;
        std::vector<std::string> ptr_asked;
    };
    const Case cases[] = {
        {0, 5, {}},
        {2, 2, {"192.0.2.4", "192.0.2.7", "192.0.2.9"}},  // the negative ones come back after a day
    };
    std::size_t seen = asked_first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.days_later);
        now = 1'700'000'000 + c.days_later * 86400;
        std::ostringstream out;
        RdnsStats stats;
        const RdnsMap again = rdns_lookup(ips, out, cache.get(), config_for(dns), &stats);
        // Entries that were asked again must match as well, since the zone has not changed between
        // the runs.
        EXPECT_EQ(entries(again), entries(first));
        EXPECT_EQ(stats.from_cache, c.from_cache);
        if (c.from_cache == ips.size()) {
            // The second line counts only the IPs still to be asked, hence 0 when the cache covers
            // all five.
            EXPECT_EQ(out.str(), "  Reverse DNS: 5 of 5 IP(s) from the cache\n  Reverse DNS for 0 IP(s)…\n");
        }
        const auto q = dns.queries();
        std::vector<std::string> ptr_asked;
        // The log grows across runs, so reading starts where the previous run ended. Forward
        // queries are skipped because only the PTR ones tell which IPs were asked again.
        for (std::size_t i = seen; i < q.size(); ++i)
            if (q[i].starts_with("PTR ")) {
                auto rev = q[i].substr(4);  // d.c.b.a.in-addr.arpa back to a.b.c.d
                std::vector<std::string> parts;
                std::stringstream ss(rev);
                for (std::string p; std::getline(ss, p, '.');) parts.push_back(p);
                // For 4.2.0.192.in-addr.arpa the first four parts are 4, 2, 0 and 192, which read
                // backwards give 192.0.2.4.
                ptr_asked.push_back(parts[3] + "." + parts[2] + "." + parts[1] + "." + parts[0]);
            }
        // Queries may reach the server in another order than the input, so both sides are compared
        // sorted.
        std::sort(ptr_asked.begin(), ptr_asked.end());
        EXPECT_EQ(ptr_asked, c.ptr_asked);
        seen = q.size();
    }
}

// A resolver that cannot be set up says so once and leaves every IP without a name; nothing is cached.
TEST(RdnsLookup, SetupFailureGivesOneWarningLine) {
    vk::testing::TempDir dir;
    ResolverConfig cfg;
    cfg.servers = {"not-an-address"};
    std::ostringstream out;
    auto cache = LookupCache::open(dir.path / "c.sqlite", 30, out);
    ASSERT_TRUE(cache);
    const std::vector<std::string> ips{"192.0.2.1", "192.0.2.2"};
    const RdnsMap map = rdns_lookup(ips, out, cache.get(), cfg);
    // Comparing the whole output shows that the warning appears once, not once for each of the two
    // IPs.
    EXPECT_EQ(out.str(), "  Reverse DNS for 2 IP(s)…\n"
                         "    ⚠  Reverse DNS skipped: the DNS resolver could not be set up: Misformatted string\n");
    EXPECT_EQ(map.at("192.0.2.1").host, "");
    EXPECT_FALSE(cache->rdns("not-an-address", "192.0.2.1")) << "a lookup that never happened is not a negative answer";
}

TEST(RdnsLookup, StopTakesEffectWithinTwoSeconds) {
    vk::testing::TempDir dir;
    vk::testing::FakeDns dns(dir.path, R"({"silent": ["192.0.2.77"]})");
    // With a 10 s wait, a time-out cannot end the lookup inside the 2 s checked below; only the
    // flag can.
    ResolverConfig cfg = config_for(dns, std::chrono::milliseconds(10000));
    std::atomic<bool> cancel{false};
    std::thread stopper([&cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
    std::ostringstream out;
    const auto start = std::chrono::steady_clock::now();
    // EXPECT_THROW records a failure and carries on, so the join below is always reached.
    // Destroying a thread that is still joinable would terminate the whole test program.
    EXPECT_THROW(rdns_lookup(std::vector<std::string>{"192.0.2.77"}, out, nullptr, cfg, nullptr, &cancel),
                 RunCancelled);
    stopper.join();
    // The time runs from before the lookup, so it includes the 300 ms until the flag is raised and
    // leaves about 1.7 s for the stop itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace vk
