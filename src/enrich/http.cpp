#include "enrich/http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "common/text.h"

namespace vk {

namespace {

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// curl_global_init is not thread-safe itself; a function-local static runs it exactly once.
void ensure_curl_global() {
    static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) throw HttpError(curl_easy_strerror(rc));
}

struct Sink {
    HttpReply* reply;
    std::size_t max_body;
    bool too_long = false;
};

// No exception may cross libcurl's C frames; a short count makes curl stop with a write error instead.
size_t append_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* sink = static_cast<Sink*>(user);
    try {
        const std::size_t n = size * count;
        if (sink->reply->body.size() + n > sink->max_body) {
            sink->too_long = true;
            return 0;
        }
        sink->reply->body.append(data, n);
        return n;
    } catch (...) {
        return 0;
    }
}

size_t append_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    try {
        std::string_view line(data, n);
        // A new status line (after a redirect or 100 Continue) starts a new set of headers.
        if (line.starts_with("HTTP/")) {
            sink->reply->headers.clear();
            return n;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || sink->reply->headers.size() >= 200) return n;
        std::string name = lower_ascii(line.substr(0, colon));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
            value.remove_suffix(1);
        sink->reply->headers.emplace_back(std::move(name), std::string(value));
        return n;
    } catch (...) {
        return 0;
    }
}

// libcurl calls this about once a second while it waits and more often while data flows; a non-zero answer ends
// the exchange with CURLE_ABORTED_BY_CALLBACK.
int watch_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel->load() ? 1 : 0;
}

void add_header(HeaderList& list, const char* line) {
    curl_slist* next = curl_slist_append(list.get(), line);
    if (!next) throw HttpError("out of memory building request headers");
    (void)list.release();
    list.reset(next);
}

HttpReply perform(std::string_view url, std::optional<std::string_view> json_body, const HttpLimits& limits) {
    ensure_curl_global();
    CurlHandle h(curl_easy_init());
    if (!h) throw HttpError("could not create an HTTP handle");

    char errbuf[CURL_ERROR_SIZE] = {};
    HttpReply reply;
    Sink sink{&reply, limits.max_body};
    const std::string url_text(url);
    HeaderList headers;
    // Drop curl's own "Accept: */*", and its "Expect: 100-continue" on larger bodies, so only what we mean is sent.
    add_header(headers, "Accept:");
    add_header(headers, "Expect:");
    if (json_body) add_header(headers, "Content-Type: application/json");

    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, url_text.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl ignores SSL_CERT_FILE; honour it here (the packaged macOS build points it at its bundle).
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);

    // A wait with no data at all fails after `wait`; a server that dribbles bytes is cut off by the deadline.
    const long secs = static_cast<long>(limits.wait.count());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, secs * 1000L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, secs);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.deadline.count()));

    if (limits.cancel) {
        if (limits.cancel->load()) throw HttpCancelled("cancelled");
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, watch_cancel);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, limits.cancel);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }

    if (json_body) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body->data());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_ABORTED_BY_CALLBACK && limits.cancel && limits.cancel->load()) throw HttpCancelled("cancelled");
    if (sink.too_long || rc == CURLE_FILESIZE_EXCEEDED)
        throw HttpError("answer larger than " +
                        (limits.max_body % (1u << 20) == 0 ? std::to_string(limits.max_body >> 20) + " MiB"
                                                           : std::to_string(limits.max_body) + " bytes") +
                        ", dropped");
    if (rc != CURLE_OK) throw HttpError(errbuf[0] ? errbuf : curl_easy_strerror(rc));

    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    return reply;
}

HttpReply checked(HttpReply reply) {
    if (reply.status >= 400) throw HttpError("HTTP status " + std::to_string(reply.status));
    return reply;
}

// The callers that pass only a wait keep their old behaviour with a generous overall deadline.
HttpLimits wait_only(std::chrono::seconds wait) { return {wait, std::chrono::seconds(wait.count() * 10)}; }

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return std::nullopt;
}

HttpReply http_post_json_reply(std::string_view url, std::string_view body, const HttpLimits& limits) {
    return perform(url, body, limits);
}

std::string http_post_json(std::string_view url, std::string_view body, std::chrono::seconds wait) {
    return checked(perform(url, body, wait_only(wait))).body;
}

std::string http_get(std::string_view url, const HttpLimits& limits) {
    return checked(perform(url, std::nullopt, limits)).body;
}

std::string http_get(std::string_view url, std::chrono::seconds wait) { return http_get(url, wait_only(wait)); }

}  // namespace vk
