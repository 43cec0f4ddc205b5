/*
 * Runs http_get, http_post_json and http_post_json_reply against a LocalHttpServer whose handler
 * scripts the reply for each case. A request goes to url_of(server), and the test judges the
 * outcome by the returned body or reply, by the text of an HttpError, or by HttpCancelled when a
 * stop flag was raised. Handlers run on the server's thread, so whatever they capture by reference
 * has to be declared before the server, whose destructor joins that thread. The timing cases rely
 * on real sleeps: a reply's gap and the limits it is tested against only make sense together.
 */
#include "enrich/http.h"

#include <gtest/gtest.h>

#include <thread>

#include "enrich/local_services.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

std::string url_of(const vk::testing::LocalHttpServer& srv) { return "http://" + srv.host() + "/x"; }

TEST(Http, StatusFromFourHundredIsAFailure) {
    struct Case {
        int status;
        bool fails;
    };
    // 399 and 400 sit on the two sides of the boundary. The 302 carries no Location header, so it
    // comes back as an ordinary answer with its body.
    for (const Case c : {Case{200, false}, Case{302, false}, Case{399, false}, Case{400, true}, Case{404, true},
                         Case{500, true}}) {
        SCOPED_TRACE(c.status);
        vk::testing::LocalHttpServer srv([&](const vk::testing::Request&) { return vk::testing::Reply{c.status, "body"}; });
        if (c.fails) {
            try {
                http_get(url_of(srv), 5s);
                // A call that returns normally would skip the catch block and let the case pass,
                // so reaching this line has to count as a failure.
                ADD_FAILURE() << "no failure";
            } catch (const HttpError& e) {
                EXPECT_NE(std::string(e.what()).find(std::to_string(c.status)), std::string::npos) << e.what();
            }
        } else {
            EXPECT_EQ(http_get(url_of(srv), 5s), "body");
        }
    }
}

TEST(Http, RefusedConnectionIsDescribed) {
    int port;
    {
        // Leaving the inner scope closes the listening socket while the port number is kept, so
        // the request below meets a port without a listener.
        vk::testing::LocalHttpServer gone([](const vk::testing::Request&) { return vk::testing::Reply{}; });
        port = gone.port();
    }
    try {
        http_post_json("http://127.0.0.1:" + std::to_string(port) + "/batch", "[]", 5s);
        ADD_FAILURE() << "no failure";
    } catch (const HttpError& e) {
        EXPECT_STRNE(e.what(), "");
    }
}

// The limit is on each wait for data, not on the whole answer: a slow answer that keeps coming is
// read in full, one that never comes fails. (libcurl measures speed once a second, hence 2 s.)
TEST(Http, WaitLimitCutsSilenceNotSlowAnswers) {
    const std::string body = "[1,2,3,4,5,6,7,8]";
    // 17 bytes spaced 200 ms apart take about 3.4 s, longer than the 2 s limit, though no single
    // gap comes near it.
    vk::testing::LocalHttpServer slow([&](const vk::testing::Request&) { return vk::testing::Reply{200, body, 200ms}; });
    EXPECT_EQ(http_get(url_of(slow), 2s), body);

    vk::testing::LocalHttpServer silent([](const vk::testing::Request&) {
        vk::testing::Reply r;
        r.silent = true;
        return r;
    });
    EXPECT_THROW(http_get(url_of(silent), 2s), HttpError);
}

// A server that dribbles one byte at a time never trips the wait limit; the overall deadline ends it.
TEST(Http, DeadlineEndsAnAnswerThatKeepsDribbling) {
    // 100 bytes at 100 ms each would need 10 s, so the 1 s deadline strikes midway and the 5 s
    // wait limit plays no part.
    vk::testing::LocalHttpServer slow([](const vk::testing::Request&) { return vk::testing::Reply{200, std::string(100, 'x'), 100ms}; });
    try {
        http_get(url_of(slow), HttpLimits{5s, 1000ms});
        ADD_FAILURE() << "no failure";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("imed out"), std::string::npos) << e.what();
    }
}

TEST(Http, AnswerPastTheCapIsDropped) {
    struct Case {
        std::size_t body, cap;
        bool fails;
    };
    for (const Case c : {Case{1024, 1024, false}, Case{1025, 1024, true}, Case{3u << 20, 2u << 20, true}}) {
        SCOPED_TRACE(c.body);
        vk::testing::LocalHttpServer srv([&](const vk::testing::Request&) { return vk::testing::Reply{200, std::string(c.body, 'x')}; });
        try {
            // A thrown HttpError skips the rest of the try block, so the check below runs only
            // when the body was returned in full.
            EXPECT_EQ(http_get(url_of(srv), HttpLimits{5s, 10s, c.cap}).size(), c.body);
            EXPECT_FALSE(c.fails);
        } catch (const HttpError& e) {
            EXPECT_TRUE(c.fails);
            EXPECT_EQ(std::string(e.what()), c.cap == 1024 ? "answer larger than 1024 bytes, dropped"
                                                           : "answer larger than 2 MiB, dropped");
        }
    }
}

TEST(Http, ReplyKeepsStatusAndHeaders) {
    vk::testing::LocalHttpServer srv([](const vk::testing::Request&) {
        vk::testing::Reply r{429, "{}"};
        // The padding around 37 checks that values are trimmed, and the lower-case lookups below
        // check that header names match in either case.
        r.headers = "X-Rl: 0\r\nX-TTL:  37 \r\n";
        return r;
    });
    const HttpReply reply = http_post_json_reply(url_of(srv), "[]", HttpLimits{5s, 10s});
    EXPECT_EQ(reply.status, 429);
    EXPECT_EQ(reply.header("x-rl"), "0");
    EXPECT_EQ(reply.header("x-ttl"), "37");
    EXPECT_EQ(reply.header("x-missing"), std::nullopt);
}

// A stop raised while a request waits (for an answer that never comes, or one that dribbles in) ends it within
// 2 s, as HttpCancelled rather than a failure of the service; a flag raised before sends nothing.
TEST(Http, RaisedCancelEndsARequestInFlight) {
    const struct {
        const char* what;
        vk::testing::Reply reply;
        bool post;
    } cases[] = {
        {"silent GET", vk::testing::Reply{200, "", 0ms, true}, false},
        {"silent POST", vk::testing::Reply{200, "", 0ms, true}, true},
        {"dribbling GET", vk::testing::Reply{200, std::string(1000, 'x'), 200ms}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vk::testing::LocalHttpServer srv([&](const vk::testing::Request&) { return c.reply; });
        std::atomic<bool> cancel{false};
        // 30 s and 60 s lie far beyond the 300 ms stop, so neither limit can be what ends the
        // request.
        const HttpLimits limits{30s, 60s, MAX_ANSWER_BYTES, &cancel};
        std::chrono::steady_clock::time_point raised{};
        std::thread stopper([&] {
            std::this_thread::sleep_for(300ms);
            // The plain time_point is written before the atomic store, so the main thread may read
            // it before the join once the flag has ended its request.
            raised = std::chrono::steady_clock::now();
            cancel = true;
        });
        // The two calls return different types; casting both to void gives the conditional
        // expression one type.
        EXPECT_THROW(c.post ? (void)http_post_json_reply(url_of(srv), "[]", limits) : (void)http_get(url_of(srv), limits),
                     HttpCancelled);
        const auto took = std::chrono::steady_clock::now() - raised;
        stopper.join();
        EXPECT_LT(took, 2s);
    }

    vk::testing::LocalHttpServer srv([](const vk::testing::Request&) { return vk::testing::Reply{200, "{}"}; });
    std::atomic<bool> raised{true};
    EXPECT_THROW(http_get(url_of(srv), HttpLimits{5s, 5s, MAX_ANSWER_BYTES, &raised}), HttpCancelled);
    EXPECT_TRUE(srv.requests().empty());
    // A flag that stays down changes nothing.
    std::atomic<bool> down{false};
    EXPECT_EQ("{}", http_get(url_of(srv), HttpLimits{5s, 5s, MAX_ANSWER_BYTES, &down}));
}

}  // namespace
}  // namespace vk
