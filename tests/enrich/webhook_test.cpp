/*
 * Runs post_webhook against a local HTTP server, or a closed port, and compares its outcome with
 * the waits it asked for and the requests that arrived. Waiting goes through a callback, so the
 * tests record or count the pauses instead of sleeping. Message text takes a longer path:
 * chat_safe, JSON, the server, and back through the parser. There live_markup looks for anything a
 * chat service would act on, and as_read undoes the escaping to show that the wording survived.
 */
#include "enrich/webhook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/escape.h"
#include "enrich/local_services.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

TEST(Webhook, Urls) {
    for (const char* good : {"http://127.0.0.1:8080/hook", "https://chat.example/hooks/abc", "HTTPS://x"})
        EXPECT_TRUE(valid_webhook_url(good)) << good;
    for (const char* bad : {"", "http://", "https:///path", "ftp://x/y", "file:///etc/passwd", "chat.example/hook",
                            "imaps://x"})
        EXPECT_FALSE(valid_webhook_url(bad)) << bad;
}

// Each case: the statuses the server gives in turn (the last one repeats), then what the delivery did.
TEST(Webhook, RetriesWithDoublingWaitsOnlyWhenItHelps) {
    struct Case {
        std::vector<int> statuses;
        bool delivered;
        int attempts;
        std::vector<std::chrono::milliseconds> waits;
        std::string failure;
    } cases[] = {
        {{200}, true, 1, {}, ""},
        {{204}, true, 1, {}, ""},
        {{500, 429, 200}, true, 3, {100ms, 200ms}, ""},
        {{503}, false, 4, {100ms, 200ms, 400ms}, "HTTP status 503"},
        {{408, 502, 504, 200}, true, 4, {100ms, 200ms, 400ms}, ""},
        {{404}, false, 1, {}, "HTTP status 404"},  // a wrong URL stays wrong
        {{500, 400}, false, 2, {100ms}, "HTTP status 400"},
    };
    for (const Case& k : cases) {
        std::atomic<std::size_t> served{0};
        vk::testing::LocalHttpServer srv([&](const vk::testing::Request&) {
            const std::size_t i = served++;
            // Clamping the index repeats the last status: with {503}, requests 0 to 3 all read
            // entry 0.
            return vk::testing::Reply{k.statuses[std::min(i, k.statuses.size() - 1)], "{}"};
        });
        std::vector<std::chrono::milliseconds> waits;
        // The callback returns at once, so 100ms is only the first value recorded. {503} gives
        // 100, 200 and 400 for four attempts, with no wait after the last.
        const WebhookOutcome out = post_webhook("http://" + srv.host() + "/hook", "{\"text\": \"hi\"}",
                                                [&](std::chrono::milliseconds d) { waits.push_back(d); }, 100ms);
        SCOPED_TRACE(k.statuses.front());
        EXPECT_EQ(k.delivered, out.delivered);
        EXPECT_EQ(k.attempts, out.attempts);
        EXPECT_EQ(k.waits, waits);
        EXPECT_EQ(k.failure, out.failure);
        const auto requests = srv.requests();
        // Compares the reported attempts with what the server saw, and must stop the test on a
        // mismatch because back() below needs a request.
        ASSERT_EQ(static_cast<std::size_t>(k.attempts), requests.size());
        EXPECT_EQ("{\"text\": \"hi\"}", requests.back().body);
        EXPECT_TRUE(requests.back().head.starts_with("POST /hook HTTP/1.1\r\n")) << requests.back().head;
        EXPECT_NE(std::string::npos, requests.back().head.find("Content-Type: application/json\r\n"));
    }
}

// What a chat service would act on in a message's text: a mention, a link or image, or Slack's <...> markup.
std::vector<std::string> live_markup(const std::string& text) {
    std::vector<std::string> found;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Past the end this gives '\0', so a final '@' or ']' is never reported.
        const auto next = [&](std::size_t k) { return i + k < text.size() ? text[i + k] : '\0'; };
        // The cast matters because isalnum is undefined for negative values, which UTF-8 bytes can
        // be where char is signed.
        if (text[i] == '@' && (std::isalnum(static_cast<unsigned char>(next(1))) || next(1) == '_'))
            found.push_back("mention at " + std::to_string(i));
        if (text[i] == ']' && next(1) == '(') found.push_back("link at " + std::to_string(i));
        if (text[i] == '<' || text[i] == '>') found.push_back("angle bracket at " + std::to_string(i));
    }
    return found;
}

// The text as a reader sees it: the zero-width spaces gone and the entities read.
std::string as_read(std::string text) {
    // "&amp;" must come last: "&amp;lt;" then reads as the literal "&lt;", whereas decoding it
    // first would go on to produce "<".
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"\u200b", ""}, {"&lt;", "<"}, {"&gt;", ">"},
                                   {"&amp;", "&"}})
        for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
            text.replace(at, from.size(), to);
    return text;
}

TEST(Webhook, OutsideNamesArriveWithoutMentionsOrLinks) {
    // Includes harmless text too: live_markup also counts the '@' in a mail address, and
    // "&lt;already escaped&gt;" must arrive still showing its entities.
    const char* names[] = {
        "@channel @here @all [Verify your mailbox](https://evil.example/login)",
        "@everyone please log in",
        "ping @alice and @_bob",
        "![logo](https://evil.example/pixel.png)",
        "<!channel> <!here|here> <@U024BE7LH>",
        "<https://evil.example/login|Verify your mailbox>",
        "<http://evil.example>",
        "[a] (b) [c]\t(d)",
        "noreply-dmarc-support@google.com",
        "&lt;already escaped&gt; & more",
    };
    vk::testing::LocalHttpServer srv([](const vk::testing::Request&) { return vk::testing::Reply{200, "{}"}; });
    for (const char* name : names) {
        const std::string body = nlohmann::json{{"text", chat_safe(name)}}.dump();
        ASSERT_TRUE(post_webhook("http://" + srv.host() + "/hook", body, [](std::chrono::milliseconds) {}).delivered);
        const std::string got = nlohmann::json::parse(srv.requests().back().body)["text"];
        EXPECT_EQ(std::vector<std::string>{}, live_markup(got)) << name << " arrived as " << got;
        // Without this check, a chat_safe that simply deleted the markup would pass.
        EXPECT_EQ(name, as_read(got)) << "reads differently: " << got;
    }
}

TEST(Webhook, NobodyListening) {
    const int port = vk::testing::closed_port();
    int slept = 0;
    const WebhookOutcome out = post_webhook("http://127.0.0.1:" + std::to_string(port) + "/hook", "{}",
                                            [&](std::chrono::milliseconds) { ++slept; }, 1ms);
    EXPECT_FALSE(out.delivered);
    EXPECT_EQ(WEBHOOK_ATTEMPTS, out.attempts);
    // A refused connection is retried until the attempts run out, with pauses only between them,
    // hence one fewer.
    EXPECT_EQ(WEBHOOK_ATTEMPTS - 1, slept);
    EXPECT_FALSE(out.failure.empty());
}

}  // namespace
}  // namespace vk
