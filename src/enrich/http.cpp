#include "enrich/http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <optional>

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

// No exception may cross libcurl's C frames; a short count makes curl stop with a write error instead.
size_t append_body(char* data, size_t size, size_t count, void* user) noexcept {
    try {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    } catch (...) {
        return 0;
    }
}

void add_header(HeaderList& list, const char* line) {
    curl_slist* next = curl_slist_append(list.get(), line);
    if (!next) throw HttpError("out of memory building request headers");
    (void)list.release();
    list.reset(next);
}

std::string perform(std::string_view url, std::optional<std::string_view> json_body, std::chrono::seconds wait) {
    ensure_curl_global();
    CurlHandle h(curl_easy_init());
    if (!h) throw HttpError("could not create an HTTP handle");

    char errbuf[CURL_ERROR_SIZE] = {};
    std::string answer;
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
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl ignores SSL_CERT_FILE; honour it here (the packaged macOS build points it at its bundle).
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(c, CURLOPT_CAINFO, ca);

    // No total limit: a slow answer that keeps arriving is fine; what fails is a wait with no data at all.
    const long secs = static_cast<long>(wait.count());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, secs * 1000L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, secs);

    if (json_body) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_body->data());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) throw HttpError(errbuf[0] ? errbuf : curl_easy_strerror(rc));

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) throw HttpError("HTTP status " + std::to_string(status));
    return answer;
}

}  // namespace

std::string http_post_json(std::string_view url, std::string_view body, std::chrono::seconds wait) {
    return perform(url, body, wait);
}

std::string http_get(std::string_view url, std::chrono::seconds wait) { return perform(url, std::nullopt, wait); }

}  // namespace vk
