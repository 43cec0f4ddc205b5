/*
 * Checks webhook URLs and posts a JSON body in a bounded retry loop, where the reply's status or a
 * caught exception decides whether another attempt follows. The URL check is separate: posting
 * does not call it.
 */
#include "enrich/webhook.h"

#include <thread>

#include "common/text.h"
#include "enrich/http.h"

namespace vk {

namespace {

// A chat service answers at once; a slow one must not hold up a cron job for long.
const HttpLimits WEBHOOK_LIMITS{std::chrono::seconds(10), std::chrono::seconds(30), std::size_t{1} << 20};

bool worth_retrying(long status) { return status == 408 || status == 429 || status >= 500; }

}  // namespace

bool valid_webhook_url(std::string_view url) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (url.size() <= scheme.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < scheme.size() && same; ++i)
            same = (url[i] | 0x20) == scheme[i] || url[i] == scheme[i];
        if (same && url[scheme.size()] != '/') return true;
    }
    return false;
}

WebhookOutcome post_webhook(std::string_view url, std::string_view body, const WebhookSleep& sleep,
                            std::chrono::milliseconds first_wait) {
    WebhookOutcome outcome;
    std::chrono::milliseconds wait = first_wait;
    for (int attempt = 1; attempt <= WEBHOOK_ATTEMPTS; ++attempt) {
        outcome.attempts = attempt;
        // Stays true when the post throws, so every std::exception counts as retryable.
        bool retry = true;
        try {
            const HttpReply reply = http_post_json_reply(url, body, WEBHOOK_LIMITS);
            if (reply.status >= 200 && reply.status < 300) {
                outcome.delivered = true;
                // Drops the text an earlier failed attempt left behind.
                outcome.failure.clear();
                return outcome;
            }
            outcome.failure = "HTTP status " + std::to_string(reply.status);
            retry = worth_retrying(reply.status);
        } catch (const std::exception& e) {
            outcome.failure = e.what();
        }
        // Leaves before sleeping, so no wait follows the final attempt.
        if (!retry || attempt == WEBHOOK_ATTEMPTS) break;
        if (sleep)
            sleep(wait);
        else
            std::this_thread::sleep_for(wait);
        // From the default 2 s the waits are 2, 4 and 8 s.
        wait *= 2;
    }
    return outcome;
}

}  // namespace vk
