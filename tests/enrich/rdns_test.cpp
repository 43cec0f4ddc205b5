#include "enrich/rdns.h"

#include <gtest/gtest.h>
#include <resolv.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>

namespace vk {
namespace {

std::vector<std::string> make_ips(std::size_t n) {
    std::vector<std::string> ips;
    for (std::size_t i = 0; i < n; ++i) ips.push_back("192.0.2." + std::to_string(i));
    return ips;
}

std::vector<std::pair<std::string, std::string>> entries(const RdnsMap& m) { return {m.begin(), m.end()}; }

TEST(RdnsLookup, EmptyListPrintsAndLooksUpNothing) {
    std::ostringstream out;
    bool called = false;
    const auto map = rdns_lookup({}, out, [&](const std::string& ip) {
        called = true;
        return std::pair{ip, std::string("x")};
    });
    EXPECT_EQ(out.str(), "  Reverse DNS for 0 IP(s)…\n");
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(called);
}

TEST(RdnsLookup, KeepsInputOrderWhenLaterLookupsFinishFirst) {
    const auto ips = make_ips(6);
    std::mutex mu;
    std::condition_variable cv;
    int finished = 0;
    std::vector<std::string> finish_order;
    // The first IP's lookup finishes only after all the others have.
    auto fn = [&](const std::string& ip) {
        std::unique_lock lock(mu);
        if (ip == ips[0]) cv.wait_for(lock, std::chrono::seconds(10), [&] { return finished == 5; });
        ++finished;
        finish_order.push_back(ip);
        cv.notify_all();
        return std::pair{ip, "host-" + ip};
    };
    std::ostringstream out;
    const auto map = rdns_lookup(ips, out, fn);
    EXPECT_EQ(out.str(), "  Reverse DNS for 6 IP(s)…\n");
    EXPECT_EQ(finish_order.back(), ips[0]);
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& ip : ips) want.emplace_back(ip, "host-" + ip);
    EXPECT_EQ(entries(map), want);
}

TEST(RdnsLookup, RunsAtMostFiftyLookupsAtOnce) {
    const auto ips = make_ips(120);
    std::atomic<int> active{0}, peak{0};
    std::mutex mu;
    std::condition_variable cv;
    // Lookups hold on until fifty are under way at once (or a while has passed), so a pool
    // of any other size shows in the peak.
    auto fn = [&](const std::string& ip) {
        const int now = ++active;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        {
            std::unique_lock lock(mu);
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(2), [&] { return peak.load() >= 50; });
        }
        --active;
        return std::pair{ip, "h" + ip};
    };
    std::ostringstream out;
    const auto map = rdns_lookup(ips, out, fn);
    EXPECT_EQ(peak.load(), 50);
    ASSERT_EQ(map.size(), 120u);
    for (const auto& ip : ips) EXPECT_EQ(map.at(ip), "h" + ip);
}

TEST(RdnsLookup, FailedLookupGivesEmptyNameOthersKeepTheirs) {
    const std::vector<std::string> ips{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"};
    auto fn = [](const std::string& ip) -> std::pair<std::string, std::string> {
        if (ip == "192.0.2.2") return {ip, ""};
        if (ip == "192.0.2.3") throw std::runtime_error("resolver broke its promise");
        return {ip, "mail.example"};
    };
    std::ostringstream out;
    const auto map = rdns_lookup(ips, out, fn);
    EXPECT_EQ(entries(map), (std::vector<std::pair<std::string, std::string>>{
                                {"192.0.2.1", "mail.example"},
                                {"192.0.2.2", ""},
                                {"192.0.2.3", ""},
                                {"192.0.2.4", "mail.example"}}));
    EXPECT_EQ(out.str(), "  Reverse DNS for 4 IP(s)…\n");
}

// Each worker bounds its own resolver (glibc's _res is per thread) before its lookups.
TEST(RdnsLookup, WorkersWaitAtMostThreeSecondsOnce) {
    std::ostringstream out;
    const auto map = rdns_lookup(make_ips(60), out, [](const std::string& ip) {
        return std::pair{ip, std::to_string(_res.retrans) + "s x " + std::to_string(_res.retry)};
    });
    for (const auto& [ip, setting] : map) EXPECT_EQ(setting, "3s x 1") << ip;
}

// 127.0.0.1 is answered from /etc/hosts, so this needs no DNS server.
TEST(Lookup, SystemResolverNamesLoopbackAndLeavesCallerResolverAlone) {
    res_init();
    const auto retrans = _res.retrans;
    const auto retry = _res.retry;

    const auto [ip, name] = lookup("127.0.0.1");
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_FALSE(name.empty());

    std::ostringstream out;
    const auto map = rdns_lookup(std::vector<std::string>{"127.0.0.1"}, out);
    EXPECT_EQ(map.at("127.0.0.1"), name);
    EXPECT_EQ(_res.retrans, retrans);
    EXPECT_EQ(_res.retry, retry);
}

// Texts that are not IP addresses never reach the resolver (a name would otherwise be looked up forwards).
TEST(Lookup, UnreadableAddressGivesEmptyName) {
    for (const std::string bad : {"", "999.1.1.1", "1.2.3.4.5", "fe80::1%eth0", "localhost", " 127.0.0.1"}) {
        EXPECT_EQ(lookup(bad), (std::pair<std::string, std::string>{bad, ""})) << bad;
    }
}

}  // namespace
}  // namespace vk
