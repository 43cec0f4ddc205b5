/*
 * Drives geolocate against HTTP servers on the local machine and checks the requests, the pauses,
 * the printed lines and the resulting map. A test supplies the IPs and a handler that builds each
 * reply; geolocate posts the IPs in batches, fills a GeoMap from the replies and prints to a
 * string stream. Pauses go through a callback that records them instead of waiting, so runs with
 * minutes of waiting finish at once. Two helper runners merge requests and pauses into one ordered
 * event list, while other tests call geolocate directly. The last test feeds answer texts straight
 * to the readers, without a server.
 */
#include "enrich/geo.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <sstream>

#include "enrich/answers.h"
#include "enrich/cache.h"
#include "enrich/local_services.h"

namespace vk {
namespace {

using nlohmann::json;

// Sent both in the URL and in each entry of the body, and compared as exact text, so order and
// spelling matter.
const std::string FIELDS = "query,status,country,countryCode,regionName,city,isp,org,as";

std::vector<std::string> make_ips(std::size_t n) {
    std::vector<std::string> ips;
    for (std::size_t i = 0; i < n; ++i) ips.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    return ips;
}

// Locates every IP of a batch, with field values made from the IP.
vk::testing::Reply locate_all(const vk::testing::Request& r) {
    // Starts as an array on purpose: a default json value would print as null, not [], if there
    // were no entries.
    json out = json::array();
    for (const auto& e : json::parse(r.body)) {
        const std::string ip = e.at("query");
        // The country repeats the IP, so a test can see that each answer landed on the IP it was
        // meant for.
        out.push_back({{"query", ip}, {"status", "success"}, {"country", "C " + ip}, {"countryCode", "CC"},
                       {"regionName", "R"}, {"city", "T"}, {"isp", "I"}, {"org", "O"}, {"as", "AS1"}});
    }
    return {200, out.dump()};
}

// Keeps the order of the request body and throws if an entry has no query.
std::vector<std::string> queries_of(const vk::testing::Request& r) {
    std::vector<std::string> q;
    for (const auto& e : json::parse(r.body)) q.push_back(e.at("query"));
    return q;
}

// Everything observable about one run: the map, the printed lines, and requests and pauses in the order they happened.
struct Observed {
    GeoMap map;
    std::string out;
    // Holds texts such as "batch of 100" and "sleep 1500" (milliseconds); run_paced adds the
    // progress lines as they were reported.
    std::vector<std::string> events;
};

Observed run_against(std::span<const std::string> ips,
                     std::function<vk::testing::Reply(int, const vk::testing::Request&)> answer) {
    // The result, the mutex and the counter are declared before the server, so they outlive the
    // handler that refers to them.
    Observed o;
    std::mutex mu;
    int n = 0;
    vk::testing::LocalHttpServer srv([&](const vk::testing::Request& r) {
        // The handler answers while geolocate is waiting for it, so it runs on another thread than
        // the sleep callback; both append to the same event list and take this lock.
        std::lock_guard lock(mu);
        // Counts requests from 1, not batches: a batch sent again gets a new number, which the
        // scripted answers depend on.
        ++n;
        o.events.push_back("batch of " + std::to_string(queries_of(r).size()));
        return answer(n, r);
    });
    std::ostringstream out;
    // Stands in for the real pause: it notes the length and returns at once.
    o.map = geolocate(ips, srv.host(), out, [&](std::chrono::milliseconds d) {
        std::lock_guard lock(mu);
        o.events.push_back("sleep " + std::to_string(d.count()));
    });
    o.out = out.str();
    return o;
}

TEST(Geolocate, SendsExactRequestWithEscapedIps) {
    // An empty array is a valid answer that places nobody, so only the request is under test here.
    vk::testing::LocalHttpServer srv([](const vk::testing::Request&) { return vk::testing::Reply{200, "[]"}; });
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
    // Compares the head byte for byte, so an extra header or another order fails. Content-Length
    // counts the bytes after escaping.
    EXPECT_EQ(reqs[0].head, "POST /batch?fields=" + FIELDS + " HTTP/1.1\r\nHost: " + srv.host() +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n");
}

// The number of batches is n / 100 rounded up, with one pause fewer than batches: 101 IPs give 100
// + 1 and a single pause, 250 give 100 + 100 + 50 and two. With no IPs nothing is sent, yet the
// line is still printed.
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
        const auto o = run_against(ips, [](int, const vk::testing::Request& r) { return locate_all(r); });
        EXPECT_EQ(o.events, c.events);
        EXPECT_EQ(o.out, c.line);
        // Fatal on a mismatch, because the loop below indexes ips once for each map entry.
        ASSERT_EQ(o.map.size(), c.n);
        std::size_t i = 0;
        for (const auto& [ip, info] : o.map) {
            EXPECT_EQ(ip, ips[i++]);
            EXPECT_EQ(info.country, "C " + ip);
        }
    }
}

TEST(Geolocate, FailedBatchLeavesOnlyItsIpsEmpty) {
    // Three ways to fail: an error status with a body that would be fine, a good status with a
    // body that is not JSON, and valid JSON that is an object where an array is expected.
    const vk::testing::Reply failures[] = {{500, "[]"}, {200, "<html>busy</html>"}, {200, R"({"status": "success"})"}};
    const auto ips = make_ips(250);
    for (const auto& bad : failures) {
        SCOPED_TRACE(bad.body);
        // Only the second request gets the bad reply. These failures are not retried, so request 2
        // is also batch 2 and the third request is batch 3.
        const auto o = run_against(ips, [&](int n, const vk::testing::Request& r) { return n == 2 ? bad : locate_all(r); });
        // The pause before batch 3 still happens.
        EXPECT_EQ(o.events, (std::vector<std::string>{"batch of 100", "sleep 1500", "batch of 100", "sleep 1500",
                                                      "batch of 50"}));
        const std::string prefix = "  Geolocating 250 IP(s) in 3 batch(es)…\n    ⚠  Geo batch 2 failed: ";
        // rfind from position 0 can only match at the start, so this tests for the prefix without
        // searching the rest.
        ASSERT_EQ(o.out.rfind(prefix, 0), 0u) << o.out;
        // The extra 1 is the final line break: some reason must stand between the prefix and it.
        EXPECT_GT(o.out.size(), prefix.size() + 1);
        EXPECT_EQ(o.out.find('\n', prefix.size()), o.out.size() - 1) << "one failure line only";
        ASSERT_EQ(o.map.size(), 250u);
        // Indexes 100 to 199 are the second batch; the IPs on both sides of it must have their
        // countries.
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
    const auto o = run_against(ips, [&](int, const vk::testing::Request&) { return vk::testing::Reply{200, answer}; });
    EXPECT_EQ(o.out, "  Geolocating 5 IP(s) in 1 batch(es)…\n");

    // Flattens the record into a list so that one comparison covers all seven fields; V(7) is
    // seven empty strings.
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

// Entries are applied one after the other as they are read. The 42 is no object and ends the batch
// with a warning: the IP before it keeps its country and the one after it stays empty, although
// its own entry is sound.
TEST(Geolocate, EntriesBeforeABrokenOneStayFilled) {
    const std::vector<std::string> ips{"192.0.2.1", "192.0.2.2"};
    const std::string answer = R"([{"query": "192.0.2.1", "status": "success", "country": "DE"}, 42,
                                   {"query": "192.0.2.2", "status": "success", "country": "FR"}])";
    const auto o = run_against(ips, [&](int, const vk::testing::Request&) { return vk::testing::Reply{200, answer}; });
    EXPECT_EQ(o.map.at("192.0.2.1").country, "DE");
    EXPECT_EQ(o.map.at("192.0.2.2").country, "");
    EXPECT_NE(o.out.find("    ⚠  Geo batch 1 failed: "), std::string::npos) << o.out;
}

TEST(Geolocate, UnreachableServiceFailsEveryBatchButKeepsAllIps) {
    int port;
    {
        // Starts a server just to get a free port; the end of the block stops it, so connections
        // to that port are refused.
        vk::testing::LocalHttpServer gone([](const vk::testing::Request&) { return vk::testing::Reply{}; });
        port = gone.port();
    }
    const auto ips = make_ips(150);
    std::ostringstream out;
    int sleeps = 0;
    const auto map = geolocate(ips, "127.0.0.1:" + std::to_string(port), out, [&](auto) { ++sleeps; });
    // 150 IPs make two batches, and the pause between them happens even though the first one
    // failed.
    EXPECT_EQ(sleeps, 1);
    ASSERT_EQ(map.size(), 150u);
    for (const auto& [ip, info] : map) EXPECT_EQ(info.country, "");
    const std::string text = out.str();
    EXPECT_NE(text.find("    ⚠  Geo batch 1 failed: "), std::string::npos) << text;
    EXPECT_NE(text.find("    ⚠  Geo batch 2 failed: "), std::string::npos) << text;
}

// The scripted stand-in that command-line tests use answers the same request.
TEST(Geolocate, FakeServicesScriptAnswersBatches) {
    vk::testing::TempDir dir;
    const std::string answers = (dir.path / "answers.json").string();
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // script is started with it.
    std::ofstream(answers) << R"({"batch": {"192.0.2.7": {"country": "Iceland", "regionName": "Capital", "as": "AS7"}}})";
    vk::testing::FakeServices geo({"--answers", answers});
    const std::vector<std::string> ips{"192.0.2.7", "192.0.2.8"};
    std::ostringstream out;
    const auto map = geolocate(ips, geo.host(), out, [](auto) {});
    EXPECT_EQ(out.str(), "  Geolocating 2 IP(s) in 1 batch(es)…\n");
    EXPECT_EQ(map.at("192.0.2.7").country, "Iceland");
    EXPECT_EQ(map.at("192.0.2.7").region, "Capital");
    EXPECT_EQ(map.at("192.0.2.7").as, "AS7");
    // An IP the script has no entry for comes back without a place and without a warning, as the
    // exact output check above shows.
    EXPECT_EQ(map.at("192.0.2.8").country, "");
}

// Everything observable about a run against a scripted service, with progress lines among the events.
Observed run_paced(std::span<const std::string> ips, std::function<vk::testing::Reply(int, const vk::testing::Request&)> answer,
                   LookupCache* cache = nullptr) {
    // Works like run_against, but also passes a cache and a progress callback. Progress lines join
    // the same event list, so a test can check that each waiting line comes before the sleep it
    // announces.
    Observed o;
    std::mutex mu;
    int n = 0;
    vk::testing::LocalHttpServer srv([&](const vk::testing::Request& r) {
        std::lock_guard lock(mu);
        ++n;
        o.events.push_back("batch of " + std::to_string(queries_of(r).size()));
        return answer(n, r);
    });
    std::ostringstream out;
    o.map = geolocate(
        ips, srv.host(), out,
        [&](std::chrono::milliseconds d) {
            std::lock_guard lock(mu);
            o.events.push_back("sleep " + std::to_string(d.count()));
        },
        cache,
        [&](const std::string& line) {
            std::lock_guard lock(mu);
            o.events.push_back(line);
        });
    o.out = out.str();
    return o;
}

// The headers are raw text, and each line must bring its own \r\n.
vk::testing::Reply with_headers(vk::testing::Reply r, const std::string& headers) {
    r.headers = headers;
    return r;
}

// The total is fixed at 300 to match the number of IPs in the rate-limit test below; change both
// together.
std::string waiting(const std::string& done, int secs) {
    return "  Geolocation: " + done + " / 300 IPs, waiting " + std::to_string(secs) + " s for the service's rate limit…";
}

// The service allows 15 batches a minute and bans clients that keep going over: X-Rl 0 means wait X-Ttl (+1 s),
// a 429 means wait X-Ttl (60 s without it) and send the batch again, at most three times.
TEST(Geolocate, KeepsWithinTheServicesRateLimit) {
    const auto ips = make_ips(300);
    using Events = std::vector<std::string>;
    // events is the full expected sequence, located counts the IPs that got a country, and warning
    // is what is printed after the first line, empty if nothing is.
    struct Case {
        std::string name;
        std::function<vk::testing::Reply(int, const vk::testing::Request&)> answer;
        Events events;
        std::size_t located;
        std::string warning;
    };
    const Case cases[] = {
        {"X-Rl 0 waits X-Ttl + 1 s, told every 10 s",
         [](int n, const vk::testing::Request& r) {
             // 22 + 1 gives 23 s, slept as 10 + 10 + 3 with a fresh line before each part, and
             // this takes the place of the usual 1.5 s pause. Later replies have X-Rl 5, so their
             // X-Ttl of 9 is ignored and the pause is 1.5 s again.
             return with_headers(locate_all(r), n == 1 ? "X-Rl: 0\r\nX-Ttl: 22\r\n" : "X-Rl: 5\r\nX-Ttl: 9\r\n");
         },
         {"batch of 100", waiting("100", 23), "sleep 10000", waiting("100", 13), "sleep 10000", waiting("100", 3),
          "sleep 3000", "batch of 100", "sleep 1500", "batch of 100"},
         300, ""},
        {"a 429 is retried after X-Ttl",
         [](int n, const vk::testing::Request& r) {
             // Request 2 is refused and its batch goes out again as request 3. The wait is the 4 s
             // of X-Ttl without the extra second, and the two requests have no further 1.5 s pause
             // between them.
             return n == 2 ? with_headers({429, "{}"}, "X-Rl: 0\r\nX-Ttl: 4\r\n") : locate_all(r);
         },
         {"batch of 100", "sleep 1500", "batch of 100", waiting("100", 4), "sleep 4000", "batch of 100", "sleep 1500",
          "batch of 100"},
         300, ""},
        {"a 429 without X-Ttl waits a minute",
         [](int n, const vk::testing::Request& r) { return n == 1 ? vk::testing::Reply{429, ""} : locate_all(r); },
         {"batch of 100", waiting("0", 60), "sleep 10000", waiting("0", 50), "sleep 10000", waiting("0", 40),
          "sleep 10000", waiting("0", 30), "sleep 10000", waiting("0", 20), "sleep 10000", waiting("0", 10),
          "sleep 10000", "batch of 100", "sleep 1500", "batch of 100", "sleep 1500", "batch of 100"},
         300, ""},
        {"after three retries the rest is given up",
         [](int n, const vk::testing::Request& r) {
             // Batch 2 is refused from its first try on: one try and three retries make four
             // requests, each retry after 2 s. Batch 3 is never sent, so its 100 IPs and those of
             // batch 2 make up the 200 in the warning.
             return n >= 2 ? with_headers({429, ""}, "X-Ttl: 2\r\n") : locate_all(r);
         },
         {"batch of 100", "sleep 1500", "batch of 100", waiting("100", 2), "sleep 2000", "batch of 100",
          waiting("100", 2), "sleep 2000", "batch of 100", waiting("100", 2), "sleep 2000", "batch of 100"},
         100, "    ⚠  Geolocation stopped at batch 2: the service still refused after 3 retries; 200 IP(s) not located\n"},
        {"an announced wait past two minutes is cut to two minutes",
         [](int n, const vk::testing::Request& r) {
             // 86,400 s is cut to 120 s, slept in twelve parts of 10 s. The extra second is not
             // added on top of the limit.
             return with_headers(locate_all(r), n == 2 ? "X-Rl: 0\r\nX-Ttl: 86400\r\n" : "X-Rl: 9\r\n");
         },
         {"batch of 100", "sleep 1500", "batch of 100", waiting("200", 120), "sleep 10000", waiting("200", 110),
          "sleep 10000", waiting("200", 100), "sleep 10000", waiting("200", 90), "sleep 10000", waiting("200", 80),
          "sleep 10000", waiting("200", 70), "sleep 10000", waiting("200", 60), "sleep 10000", waiting("200", 50),
          "sleep 10000", waiting("200", 40), "sleep 10000", waiting("200", 30), "sleep 10000", waiting("200", 20),
          "sleep 10000", waiting("200", 10), "sleep 10000", "batch of 100"},
         300, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Observed o = run_paced(ips, c.answer);
        EXPECT_EQ(o.events, c.events);
        EXPECT_EQ(o.out, "  Geolocating 300 IP(s) in 3 batch(es)…\n" + c.warning);
        std::size_t located = 0;
        // An IP that was not placed is still in the map with an empty country, so the map's size
        // would not tell how many were located.
        for (const auto& [ip, info] : o.map) located += info.country.empty() ? 0 : 1;
        EXPECT_EQ(located, c.located);
    }
}

// The scripted stand-in sends the rate-limit headers too, so the command line can be run against it.
TEST(Geolocate, FakeServicesScriptSendsRateLimitHeaders) {
    vk::testing::TempDir dir;
    const std::string answers = (dir.path / "answers.json").string();
    // The lists in "rate" go by request: the first gets status 200 with 0 left, the second 429
    // with 3 left. The third, past the end of both lists, is answered without a further wait. The
    // 150 IPs make two batches, the second being the one sent twice.
    std::ofstream(answers) << R"({"batch": {"10.0.0.1": {"country": "Iceland"}},
                                 "rate": {"left": [0, 3], "ttl": 17, "status": [200, 429]}})";
    vk::testing::FakeServices geo({"--answers", answers});
    const auto ips = make_ips(150);
    std::ostringstream out;
    std::vector<long> sleeps;
    const auto map = geolocate(ips, geo.host(), out, [&](auto d) { sleeps.push_back(d.count()); });
    // 18 s after the first batch (X-Rl 0, X-Ttl 17), the 429 for the second costs 17 s, then the retry.
    EXPECT_EQ(sleeps, (std::vector<long>{10000, 8000, 10000, 7000}));
    EXPECT_EQ(map.at("10.0.0.1").country, "Iceland");
}

TEST(Geolocate, CacheAnswersTheNextRunAndKeepsUnplacedIpsADay) {
    vk::testing::TempDir dir;
    // The cache reads its time from this variable through the callback below, so the test moves
    // days ahead by adding to it.
    std::int64_t now = 1'700'000'000;
    std::ostringstream warnings;
    // The 30 is the lifetime in days of a placed IP; the last run below goes past it.
    auto cache = LookupCache::open(dir.path / "c.sqlite", 30, warnings, [&] { return now; });
    ASSERT_TRUE(cache);
    const std::vector<std::string> ips{"192.0.2.1", "192.0.2.2", "192.0.2.3"};
    // .1 is placed and .2 is not; on the first run the answer breaks off before .3.
    int requests = 0;
    std::vector<std::string> asked;
    vk::testing::LocalHttpServer srv([&](const vk::testing::Request& r) {
        ++requests;
        for (const auto& ip : queries_of(r)) asked.push_back(ip);
        // Entries are written only for .1 and .2, in all runs. For the first request the closing
        // bracket is cut off and ", 7]" added, which keeps the JSON valid but makes its last entry
        // a number that the reader rejects.
        json out = json::array();
        for (const auto& ip : queries_of(r)) {
            if (ip == "192.0.2.2") out.push_back({{"query", ip}, {"status", "fail"}});
            if (ip == "192.0.2.1") out.push_back({{"query", ip}, {"status", "success"}, {"country", "Chile"}});
        }
        // The first answer breaks off after its entries, so .3 is left unanswered, not unplaced.
        return vk::testing::Reply{200, requests == 1 ? out.dump().substr(0, out.dump().size() - 1) + ", 7]" : out.dump()};
    });
    // Each call is a run of its own with a fresh output and a fresh list of asked IPs; only the
    // cache and the clock carry over.
    auto run = [&] {
        asked.clear();
        std::ostringstream out;
        const GeoMap m = geolocate(ips, srv.host(), out, [](auto) {}, cache.get());
        return std::pair{m, out.str()};
    };
    auto [first, first_out] = run();
    EXPECT_EQ(first.at("192.0.2.1").country, "Chile");
    // The cache is still empty, so all three are asked, in input order.
    EXPECT_EQ(asked, ips);

    auto [second, second_out] = run();
    // A broken answer keeps what it placed, but says nothing for good about the rest.
    EXPECT_EQ(asked, (std::vector<std::string>{"192.0.2.2", "192.0.2.3"}));
    // The second line counts only the IPs the cache could not answer, so the two numbers add up to
    // the three IPs given.
    EXPECT_EQ(second_out, "  Geolocation: 1 of 3 IP(s) from the cache\n  Geolocating 2 IP(s) in 1 batch(es)…\n");
    EXPECT_EQ(second.at("192.0.2.1").country, "Chile");

    now += 2 * 86400;  // the unplaced IPs are asked again after a day, the placed one is not
    run();
    EXPECT_EQ(asked, (std::vector<std::string>{"192.0.2.2", "192.0.2.3"}));
    // The clock is now 31 days past the first run, so the placed IP has expired as well. It was
    // answered from the cache at day 2, only 29 days ago, so a hit does not extend its lifetime.
    now += 29 * 86400;
    run();
    EXPECT_EQ(asked, ips);
    // Warnings of the cache go to a stream of their own, which must stay empty through all four
    // runs.
    EXPECT_EQ(warnings.str(), "");
}

TEST(Geolocate, AnswerPastSixteenMebibytesIsDroppedWithOneLine) {
    // 17 MiB of spaces between brackets is still a valid empty array, so the size alone makes the
    // batch fail.
    const std::string huge = "[" + std::string(17u << 20, ' ') + "]";
    const auto ips = make_ips(2);
    const auto o = run_against(ips, [&](int, const vk::testing::Request&) { return vk::testing::Reply{200, huge}; });
    EXPECT_EQ(o.out, "  Geolocating 2 IP(s) in 1 batch(es)…\n    ⚠  Geo batch 1 failed: answer larger than 16 MiB, dropped\n");
}

// Calls the two readers directly to show that a wrong shape throws, while a well-formed answer
// that has nothing to offer does not. The fetching code can thus tell a failed lookup from a
// missing record.
TEST(AnswerReaders, GeoAndDohAnswersOfTheWrongShapeThrow) {
    GeoMap m;
    // The reader fills only IPs that are already keys of the map, so the one in the good answer
    // below has to be put in first.
    m["192.0.2.1"] = {};
    // In the last text the first entry has no query and is passed over; it is the null after it
    // that throws.
    for (const char* bad : {"{}", "[1]", "not json", "[{\"status\": \"success\"}, null]"})
        EXPECT_ANY_THROW(apply_geo_answer(bad, m)) << bad;
    // The return value is the number of IPs placed, here the single one that is in the map.
    EXPECT_EQ(apply_geo_answer(R"([{"query": "192.0.2.1", "status": "success", "country": "X"}])", m), 1u);
    for (const char* bad : {"[]", R"({"Answer": {}})", R"({"Answer": [1]})", R"({"Answer": [{"data": 1}]})"})
        EXPECT_ANY_THROW(pick_txt_record(bad, "v=spf1")) << bad;
    // Status 3 means that the name does not exist, which is an answer and not a failure, so the
    // result is an empty optional.
    EXPECT_EQ(pick_txt_record(R"({"Status": 3})", "v=spf1"), std::nullopt);
    EXPECT_EQ(pick_txt_record(R"({"Answer": [{"data": "\"v=spf1 -all\""}]})", "v=spf1"), "v=spf1 -all");
}

}  // namespace
}  // namespace vk
