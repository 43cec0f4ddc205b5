// Delivering one JSON document to a chat or alerting webhook, with retries.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace vk {

/// How a delivery went: `failure` says why the last attempt failed, empty once delivered.
struct WebhookOutcome {
    bool delivered = false;
    int attempts = 0;
    std::string failure;
};

/// Waits between attempts are asked of this; the default sleeps.
using WebhookSleep = std::function<void(std::chrono::milliseconds)>;

/// Attempts before giving up: the first, then three retries with doubling waits from `first_wait`.
inline constexpr int WEBHOOK_ATTEMPTS = 4;

/// True for an http:// or https:// URL with a host, the only kinds a webhook may have.
bool valid_webhook_url(std::string_view url);

/// POSTs `body` as JSON to `url`. Connection failures, time-outs, 408, 429 and 5xx answers are retried; any other
/// answer of 300 or more fails at once. Never throws for the network: the outcome says what happened.
WebhookOutcome post_webhook(std::string_view url, std::string_view body, const WebhookSleep& sleep = {},
                            std::chrono::milliseconds first_wait = std::chrono::seconds(2));

}  // namespace vk
