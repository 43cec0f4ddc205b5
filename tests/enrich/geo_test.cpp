#include "enrich/geo.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <sstream>

#include "enrich/local_services.h"

namespace vk {
namespace {

using nlohmann::json;

const std::string FIELDS = "query,status,country,countryCode,regionName,city,isp,org,as";

std::vector<std::string> make_ips(std::size_t n) {
    std::vector<std::string> ips;
    for (std::size_t i = 0; i < n; ++i) ips.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    return ips;
}

// Locates every IP of a batch, with field values made from the IP.
vktest::Reply locate_all(const vktest::Request& r) {
    json out = json::array();
    for (const auto& e : json::parse(r.body)) {
        const std::string ip = e.at("query");
        out.push_back({{"query", ip}, {"status", "success"}, {"country", "C " + ip}, {"countryCode", "CC"},
                       {"regionName", "R"}, {"city", "T"}, {"isp", "I"}, {"org", "O"}, {"as", "AS1"}});
    }
    return {200, out.dump()};
}

std::vector<std::string> queries_of(const vktest::Request& r) {
    std::vector<std::string> q;
    for (const auto& e : json::parse(r.body)) q.push_back(e.at("query"));
    return q;
}

// Everything observable about one run: the map, the printed lines, and requests and pauses in the order they happened.
struct Observed {
    GeoMap map;
    std::string out;
    std::vector<std::string> events;
};

Observed run_against(std::span<const std::string> ips,
                     std::function<vktest::Reply(int, const vktest::Request&)> answer) {
    Observed o;
    std::mutex mu;
    int n = 0;
    vktest::LocalHttpServer srv([&](const vktest::Request& r) {
        std::lock_guard lock(mu);
        ++n;
        o.events.push_back("batch of " + std::to_string(queries_of(r).size()));
        return answer(n, r);
    });
    std::ostringstream out;
    o.map = geolocate(ips, srv.host(), out, [&](std::chrono::milliseconds d) {
        std::lock_guard lock(mu);
        o.events.push_back("sleep " + std::to_string(d.count()));
    });
    o.out = out.str();
    return o;
}

TEST(Geolocate, SendsExactRequestWithEscapedIps) {
    vktest::LocalHttpServer srv([](const vktest::Request&) { return vktest::Reply{200, "[]"}; });
    // IP texts come from reports, so hostile ones must stay valid JSON.
    const std::vector<std::string> ips{"192.0.2.1", "2001:db8::1", "a\"b\\c\xc3\xa9\n"};
    std::ostringstream out;
    geolocate(ips, srv.host(), out, [](auto) {});

    const auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string body = "[{\"query\": \"192.0.2.1\", \"fields\": \"" + FIELDS +
                             "\"}, {\"query\": \"2001:db8::1\", \"fields\": \"" + FIELDS +
                             "\"}, {\"query\": \"a\\\"b\\\\c\\u00e9\\n\", \"fields\": \"" + FIELDS + "\"}]";
    EXPECT_EQ(reqs[0].body, body);
    EXPECT_EQ(reqs[0].head, "POST /batch?fields=" + FIELDS + " HTTP/1.1\r\nHost: " + srv.host() +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n");
}

TEST(Geolocate, BatchesOfAtMostHundredWithPauseBetween) {
    struct Case {
        std::size_t n;
        std::vector<std::string> events;
        std::string line;
    };
    const Case cases[] = {
        {0, {}, "  Geolocating 0 IP(s) in 0 batch(es)…\n"},
        {1, {"batch of 1"}, "  Geolocating 1 IP(s) in 1 batch(es)…\n"},
        {100, {"batch of 100"}, "  Geolocating 100 IP(s) in 1 batch(es)…\n"},
        {101, {"batch of 100", "sleep 1500", "batch of 1"}, "  Geolocating 101 IP(s) in 2 batch(es)…\n"},
        {250,
         {"batch of 100", "sleep 1500", "batch of 100", "sleep 1500", "batch of 50"},
         "  Geolocating 250 IP(s) in 3 batch(es)…\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        const auto ips = make_ips(c.n);
        const auto o = run_against(ips, [](int, const vktest::Request& r) { return locate_all(r); });
        EXPECT_EQ(o.events, c.events);
        EXPECT_EQ(o.out, c.line);
        ASSERT_EQ(o.map.size(), c.n);
        std::size_t i = 0;
        for (const auto& [ip, info] : o.map) {
            EXPECT_EQ(ip, ips[i++]);
            EXPECT_EQ(info.country, "C " + ip);
        }
    }
}

TEST(Geolocate, FailedBatchLeavesOnlyItsIpsEmpty) {
    const vktest::Reply failures[] = {{500, "[]"}, {200, "<html>busy</html>"}, {200, R"({"status": "success"})"}};
    const auto ips = make_ips(250);
    for (const auto& bad : failures) {
        SCOPED_TRACE(bad.body);
        const auto o = run_against(ips, [&](int n, const vktest::Request& r) { return n == 2 ? bad : locate_all(r); });
        // The pause before batch 3 still happens.
        EXPECT_EQ(o.events, (std::vector<std::string>{"batch of 100", "sleep 1500", "batch of 100", "sleep 1500",
                                                      "batch of 50"}));
        const std::string prefix = "  Geolocating 250 IP(s) in 3 batch(es)…\n    ⚠  Geo batch 2 failed: ";
        ASSERT_EQ(o.out.rfind(prefix, 0), 0u) << o.out;
        EXPECT_GT(o.out.size(), prefix.size() + 1);
        EXPECT_EQ(o.out.find('\n', prefix.size()), o.out.size() - 1) << "one failure line only";
        ASSERT_EQ(o.map.size(), 250u);
        for (std::size_t i = 0; i < ips.size(); ++i)
            EXPECT_EQ(o.map.at(ips[i]).country, (i >= 100 && i < 200) ? "" : "C " + ips[i]) << i;
    }
}

TEST(Geolocate, ReadsEachAnswerEntryOnItsOwn) {
    const std::vector<std::string> ips{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.5"};
    const std::string answer = R"([
        {"query": "192.0.2.1", "status": "success", "country": "Germany", "countryCode": "DE",
         "regionName": "Hesse", "city": "Frankfurt", "isp": "Example ISP", "org": "Example Org", "as": "AS64500 Ex"},
        {"query": "192.0.2.2", "status": "fail", "message": "reserved range", "country": "Nowhere"},
        {"query": "192.0.2.3", "status": "success", "country": "France", "countryCode": "FR",
         "regionName": "Normandy", "isp": "I", "org": "O", "as": "AS1"},
        {"query": "192.0.2.4", "status": "SUCCESS", "country": "Spain"},
        {"query": "198.51.100.9", "status": "success", "country": "Elsewhere"},
        {"status": "success", "country": "No query"}
    ])";
    const auto o = run_against(ips, [&](int, const vktest::Request&) { return vktest::Reply{200, answer}; });
    EXPECT_EQ(o.out, "  Geolocating 5 IP(s) in 1 batch(es)…\n");

    auto fields = [](const GeoInfo& g) {
        return std::vector<std::string>{g.country, g.countryCode, g.region, g.city, g.isp, g.org, g.as};
    };
    using V = std::vector<std::string>;
    ASSERT_EQ(o.map.size(), 5u) << "answers for IPs not asked about are not added";
    EXPECT_EQ(fields(o.map.at("192.0.2.1")),
              (V{"Germany", "DE", "Hesse", "Frankfurt", "Example ISP", "Example Org", "AS64500 Ex"}));
    EXPECT_EQ(fields(o.map.at("192.0.2.2")), V(7));
    EXPECT_EQ(fields(o.map.at("192.0.2.3")), (V{"France", "FR", "Normandy", "", "I", "O", "AS1"}));
    EXPECT_EQ(fields(o.map.at("192.0.2.4")), V(7));
    EXPECT_EQ(fields(o.map.at("192.0.2.5")), V(7));
}

TEST(Geolocate, EntriesBeforeABrokenOneStayFilled) {
    const std::vector<std::string> ips{"192.0.2.1", "192.0.2.2"};
    const std::string answer = R"([{"query": "192.0.2.1", "status": "success", "country": "DE"}, 42,
                                   {"query": "192.0.2.2", "status": "success", "country": "FR"}])";
    const auto o = run_against(ips, [&](int, const vktest::Request&) { return vktest::Reply{200, answer}; });
    EXPECT_EQ(o.map.at("192.0.2.1").country, "DE");
    EXPECT_EQ(o.map.at("192.0.2.2").country, "");
    EXPECT_NE(o.out.find("    ⚠  Geo batch 1 failed: "), std::string::npos) << o.out;
}

TEST(Geolocate, UnreachableServiceFailsEveryBatchButKeepsAllIps) {
    int port;
    {
        vktest::LocalHttpServer gone([](const vktest::Request&) { return vktest::Reply{}; });
        port = gone.port();
    }
    const auto ips = make_ips(150);
    std::ostringstream out;
    int sleeps = 0;
    const auto map = geolocate(ips, "127.0.0.1:" + std::to_string(port), out, [&](auto) { ++sleeps; });
    EXPECT_EQ(sleeps, 1);
    ASSERT_EQ(map.size(), 150u);
    for (const auto& [ip, info] : map) EXPECT_EQ(info.country, "");
    const std::string text = out.str();
    EXPECT_NE(text.find("    ⚠  Geo batch 1 failed: "), std::string::npos) << text;
    EXPECT_NE(text.find("    ⚠  Geo batch 2 failed: "), std::string::npos) << text;
}

// The scripted stand-in that command-line tests use answers the same request.
TEST(Geolocate, FakeServicesScriptAnswersBatches) {
    vktest::TempDir dir;
    const std::string answers = (dir.path / "answers.json").string();
    std::ofstream(answers) << R"({"batch": {"192.0.2.7": {"country": "Iceland", "regionName": "Capital", "as": "AS7"}}})";
    vktest::FakeServices geo({"--answers", answers});
    const std::vector<std::string> ips{"192.0.2.7", "192.0.2.8"};
    std::ostringstream out;
    const auto map = geolocate(ips, geo.host(), out, [](auto) {});
    EXPECT_EQ(out.str(), "  Geolocating 2 IP(s) in 1 batch(es)…\n");
    EXPECT_EQ(map.at("192.0.2.7").country, "Iceland");
    EXPECT_EQ(map.at("192.0.2.7").region, "Capital");
    EXPECT_EQ(map.at("192.0.2.7").as, "AS7");
    EXPECT_EQ(map.at("192.0.2.8").country, "");
}

}  // namespace
}  // namespace vk
