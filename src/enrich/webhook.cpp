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

std::string chat_safe(std::string_view text) {
    // Slack reads <...> as links and mentions and wants &, < and > as entities; the others show the entities as
    // the characters, and an entity never opens markup. A zero-width space after '@' breaks every mention
    // (@channel, @here, @all, @everyone, @name) in the services that read them from plain text, and one between
    // ']' and '(' breaks Markdown's [text](url) and ![alt](url), since the parts must touch. Backslash escapes
    // would show in Slack, which reads no Markdown links at all.
    constexpr std::string_view ZWSP = "\u200b";
    const std::string valid = valid_utf8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const char c = valid[i];
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
        if (c == '@' || (c == ']' && i + 1 < valid.size() && valid[i + 1] == '(')) out += ZWSP;
    }
    return out;
}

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
        bool retry = true;
        try {
            const HttpReply reply = http_post_json_reply(url, body, WEBHOOK_LIMITS);
            if (reply.status >= 200 && reply.status < 300) {
                outcome.delivered = true;
                outcome.failure.clear();
                return outcome;
            }
            outcome.failure = "HTTP status " + std::to_string(reply.status);
            retry = worth_retrying(reply.status);
        } catch (const std::exception& e) {
            outcome.failure = e.what();
        }
        if (!retry || attempt == WEBHOOK_ATTEMPTS) break;
        if (sleep)
            sleep(wait);
        else
            std::this_thread::sleep_for(wait);
        wait *= 2;
    }
    return outcome;
}

}  // namespace vk
