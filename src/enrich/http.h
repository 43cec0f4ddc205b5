// Blocking HTTP(S) exchanges over libcurl, with time-outs and certificate checks.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vk {

/// One exchange failed: no connection, time-out, TLS failure or an HTTP status of 400 or more.
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// POSTs `body` as application/json and returns the whole answer; `wait` bounds the connection and each wait for data.
std::string http_post_json(std::string_view url, std::string_view body, std::chrono::seconds wait);

/// GETs `url` and returns the whole answer; `wait` bounds the connection and each wait for data.
std::string http_get(std::string_view url, std::chrono::seconds wait);

}  // namespace vk
