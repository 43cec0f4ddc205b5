/*
 * Sends statements to ClickHouse nodes through libcurl and turns each outcome into an answer or an
 * exception. Http::run builds the URL and body, then blocks while libcurl calls `take` for
 * arriving bytes and `watch` for progress. Both work on one Transfer on the stack and note there
 * why they stopped the request, which run checks before libcurl's own code. The error's
 * unreachable flag then decides whether Connection::fail_over may ask another node.
 */
#include "store/clickhouse_http.h"

#include <chrono>
#include <cstdlib>

#include "common/errors.h"

namespace vk::ch {

namespace {

/// What a request in flight watches: a stop asked for, its deadline, a stall, and the size of its answer.
struct Transfer {
    const std::atomic<bool>* cancel = nullptr;
    Limits limits{};
    std::chrono::steady_clock::time_point started, last_moved;
    curl_off_t up = 0, down = 0;
    std::uint64_t received = 0;
    std::string* body = nullptr;  ///< the answer in memory, or
    std::FILE* file = nullptr;    ///< the answer spooled
    // Set by the callback that stops the request, since libcurl itself reports just a generic
    // abort or write error.
    enum class Why { none, cancelled, deadline, stalled, too_large } why = Why::none;
};

// A return other than `len` makes libcurl fail the transfer. The bound is checked before the bytes
// are stored, so neither the text nor the file grows past max_bytes.
std::size_t take(char* data, std::size_t size, std::size_t n, void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    const std::size_t len = size * n;
    t->received += len;
    if (t->received > t->limits.max_bytes) {
        t->why = Transfer::Why::too_large;
        return 0;  // libcurl ends the request
    }
    // A short write, as on a full disk, also ends the request, but leaves `why` at none, so the
    // message comes from libcurl.
    if (t->file) return std::fwrite(data, 1, len, t->file);
    t->body->append(data, len);
    return len;
}

// libcurl calls this about once a second even when nothing moves, so a silent node is noticed too;
// a nonzero return aborts the request.
int watch(void* arg, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(arg);
    const auto now = std::chrono::steady_clock::now();
    if (t->cancel && t->cancel->load()) {
        t->why = Transfer::Why::cancelled;
        return 1;
    }
    if (dlnow != t->down || ulnow != t->up) {
        t->down = dlnow;
        t->up = ulnow;
        t->last_moved = now;
    }
    if (now - t->started > std::chrono::seconds(t->limits.deadline_s)) {
        t->why = Transfer::Why::deadline;
        return 1;
    }
    // Silence while the engine computes is bounded by the deadline alone: the server sends nothing until a
    // query ends. While the request is sent, or once the answer has begun, bytes flow or the node has stalled.
    if ((dlnow > 0 || ulnow < ultotal) && now - t->last_moved > std::chrono::seconds(STALL_S)) {
        t->why = Transfer::Why::stalled;
        return 1;
    }
    return 0;
}

/// libcurl ignores SSL_CERT_FILE; honour it as other TLS programs do.
void trust_cert_file(CURL* curl) {
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
}

// Whole minutes from two upwards read as minutes: 600 gives "10 minutes", while 60 and 90 give "60
// s" and "90 s".
std::string seconds(long s) {
    return s % 60 == 0 && s >= 120 ? std::to_string(s / 60) + " minutes" : std::to_string(s) + " s";
}
/// The number of "Code: N, e.displayText() = …"; 0 when the answer has none.
int error_code(std::string_view body) {
    // Copies at most eight characters after the prefix, because atoi needs a terminated string; it
    // stops at the comma, so "Code: 60, e.displayText()" gives 60.
    if (!body.starts_with("Code: ")) return 0;
    return std::atoi(std::string(body.substr(6, 8)).c_str());
}

}  // namespace

Http::Http(const ClickHouseUrl& url) : url_(url), curl_(curl_easy_init()) {
    if (!curl_) throw ChError("cannot start libcurl", true);
    if (const char* pw = std::getenv("VELMORAKIST_CLICKHOUSE_PASSWORD")) password_ = pw;
}

Http::~Http() { curl_easy_cleanup(curl_); }

std::string Http::host_port(std::size_t node) const {
    const ClickHouseUrl::Node& n = url_.nodes.at(node);
    // An IPv6 address has colons of its own and needs brackets before the port: "::1" with port
    // 8123 becomes "[::1]:8123".
    const std::string host = n.host.find(':') != std::string::npos ? "[" + n.host + "]" : n.host;
    return host + ":" + std::to_string(n.port);
}

// With `to`, the returned text is empty on success, and a failed request may leave part of an
// answer or the server's error text in that file.
std::string Http::run(std::size_t node, std::string_view sql, const std::string* data, std::FILE* to, Limits limits,
                      const std::vector<External>* external) {
    const std::string where = host_port(node);
    // Settings go in the URL (this server version refuses them in an INSERT's text). wait_end_of_query keeps an
    // error from arriving after a 200 with half a result; the engine itself gives up at the same deadline.
    std::string target = scheme() + where + "/?wait_end_of_query=1&insert_distributed_sync=1&max_execution_time=" +
                         std::to_string(limits.deadline_s);
    auto param = [&](std::string_view name, std::string_view value) {
        char* q = curl_easy_escape(curl_, value.data(), static_cast<int>(value.size()));
        target.append("&").append(name).append("=").append(q);
        curl_free(q);
    };
    if (data || external) param("query", sql);
    if (external)
        for (const External& e : *external) {
            param(e.name + "_structure", e.structure);
            param(e.name + "_format", "RowBinary");
        }
    // Clears the options of the previous request, among them pointers to that call's locals, while
    // live connections stay open for reuse.
    curl_easy_reset(curl_);
    std::string body;
    char err[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl_, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_mime* form = nullptr;
    if (external) {
        form = curl_mime_init(curl_);
        for (const External& e : *external) {
            curl_mimepart* part = curl_mime_addpart(form);
            curl_mime_name(part, e.name.c_str());
            curl_mime_filename(part, e.name.c_str());
            curl_mime_data(part, e.rows.data(), e.rows.size());
        }
        curl_easy_setopt(curl_, CURLOPT_MIMEPOST, form);
    } else {
        curl_easy_setopt(curl_, CURLOPT_POST, 1L);
        // libcurl does not copy POSTFIELDS, so the bytes must outlast the transfer: the statement
        // is kept in the member, and `data` belongs to the caller.
        const std::string& payload = data ? *data : scratch_.assign(sql);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, payload.data());
        // The explicit size lets the body contain zero bytes, as RowBinary may; libcurl would
        // otherwise measure it with strlen.
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    }
    // Frees the form on every way out, the throws below included; libcurl ignores a null form.
    struct FormFree {
        curl_mime* m;
        ~FormFree() { curl_mime_free(m); }
    } form_free{form};
    Transfer t;
    t.cancel = cancel;
    t.limits = limits;
    t.started = t.last_moved = std::chrono::steady_clock::now();
    t.body = &body;
    t.file = to;
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, take);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &t);
    // Progress calls are off by default, and without them cancel, deadline and stall would go
    // unnoticed.
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, watch);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(curl_, CURLOPT_USERNAME, url_.user.c_str());
    curl_easy_setopt(curl_, CURLOPT_PASSWORD, password_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    trust_cert_file(curl_);
    const CURLcode rc = curl_easy_perform(curl_);
    if (t.why == Transfer::Why::cancelled) throw RunCancelled();
    if (t.why == Transfer::Why::deadline)
        throw ChError("ClickHouse node " + where + " did not answer within " + seconds(limits.deadline_s), true);
    if (t.why == Transfer::Why::stalled)
        throw ChError("ClickHouse node " + where + " stopped sending its answer for " + seconds(STALL_S), true);
    // Not marked unreachable, so fail_over does not repeat the query elsewhere. The shift turns
    // bytes into MiB: a bound of 64ull << 20 reads as 64.
    if (t.why == Transfer::Why::too_large)
        throw ChError("ClickHouse node " + where + " sent an answer larger than " +
                          std::to_string(limits.max_bytes >> 20) + " MiB",
                      false);
    if (rc != CURLE_OK) {
        // Other libcurl failures, such as a connection lost midway, are not marked unreachable, so
        // the statement is not sent again to another node.
        const bool unreachable = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                                 rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_SSL_CONNECT_ERROR;
        throw ChError(where + ": " + (*err ? std::string(err) : std::string(curl_easy_strerror(rc))), unreachable);
    }
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    // A spooled request has put the server's error text into the file, so its first 512 bytes are
    // read back for the message and the code.
    if (status != 200 && to) {
        body.resize(512);
        std::rewind(to);
        body.resize(std::fread(body.data(), 1, body.size(), to));
    }
    if (status != 200) {
        std::string text = body.substr(0, body.find('\n'));
        if (text.size() > 400) text = text.substr(0, 400) + "…";
        ChError e(where + ": " + (text.empty() ? "HTTP " + std::to_string(status) : text), false);
        e.code = error_code(body);
        throw e;
    }
    return body;
}

// A failed request gives false instead of an exception. No progress callback is set, so
// CURLOPT_TIMEOUT enforces the 20 seconds, and of the limits just the 4096 bytes take effect,
// through `take`.
bool Http::ping(std::size_t node) {
    const std::string target = scheme() + host_port(node) + "/ping";
    curl_easy_reset(curl_);
    std::string body;
    Transfer t;
    t.limits = {20, 4096};
    t.body = &body;
    curl_easy_setopt(curl_, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, take);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &t);
    trust_cert_file(curl_);
    if (curl_easy_perform(curl_) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status == 200 && body.starts_with("Ok.");
}

bool Connection::find_node() {
    for (std::size_t i = 0; i < url_.nodes.size(); ++i) {
        if (http_.ping(i)) {
            node_ = i;
            return true;
        }
    }
    // One past the last index stands for no node in use; host_port throws std::out_of_range for
    // it.
    node_ = url_.nodes.size();
    return false;
}

std::string Connection::table(const char* name) const { return "`" + url_.database + "`.`" + name + "`"; }

// On a cluster, table t of database d becomes `d`.`t_local`; without one, the name is the same as
// table() gives.
std::string Connection::local(const char* name) const {
    return "`" + url_.database + "`.`" + name + (url_.cluster.empty() ? "" : "_local") + "`";
}

std::vector<std::size_t> Connection::shard_nodes() const {
    if (url_.cluster.empty()) return {node_};
    // Lists the indices whether or not the nodes answer: three nodes give 0, 1 and 2.
    std::vector<std::size_t> all(url_.nodes.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return all;
}

}  // namespace vk::ch
