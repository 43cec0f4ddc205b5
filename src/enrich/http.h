// Blocking HTTP(S) exchanges over libcurl, with time-outs, an overall deadline, a body cap and certificate checks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vk {

/// One exchange failed: no connection, time-out, TLS failure, an oversized answer or an HTTP status of 400 or more.
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The exchange was abandoned because its run was stopped; not a failure of the service.
class HttpCancelled : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Answers from the network are hostile input: anything longer is dropped.
inline constexpr std::size_t MAX_ANSWER_BYTES = std::size_t{16} << 20;

/// How long one exchange may take: `wait` bounds the connection and each wait for data, `deadline` the whole exchange.
/// When `cancel` is raised the exchange ends within a moment with HttpCancelled, whatever it is waiting for.
struct HttpLimits {
    std::chrono::seconds wait;
    std::chrono::milliseconds deadline;
    std::size_t max_body = MAX_ANSWER_BYTES;
    const std::atomic<bool>* cancel = nullptr;
};

/// A whole answer: status, body and headers (names lower-cased, in arrival order).
struct HttpReply {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    /// The first header of that lower-case name.
    std::optional<std::string> header(std::string_view name) const;
};

/// POSTs `body` as application/json and returns the answer whatever its status; throws HttpError when none arrives.
HttpReply http_post_json_reply(std::string_view url, std::string_view body, const HttpLimits& limits);

/// POSTs `body` as application/json and returns the whole answer; `wait` bounds the connection and each wait for data.
std::string http_post_json(std::string_view url, std::string_view body, std::chrono::seconds wait);

/// GETs `url` and returns the whole answer body; a status of 400 or more is an HttpError.
std::string http_get(std::string_view url, const HttpLimits& limits);

/// GETs `url` and returns the whole answer; `wait` bounds the connection and each wait for data.
std::string http_get(std::string_view url, std::chrono::seconds wait);

}  // namespace vk
