// Talking to ClickHouse nodes over its HTTP interface: one bounded request at a time, and the fail-over from a node
// that cannot be reached to the next listed one.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/clickhouse_url.h"

namespace vk::ch {

/// A failure of one request: the node could not be reached (another may be), or it answered with an error.
struct ChError : std::runtime_error {
    bool unreachable = false;
    int code = 0;  ///< the server's error code, when it answered with one
    ChError(const std::string& what, bool unreachable_) : std::runtime_error(what), unreachable(unreachable_) {}
};

/// How long a request may take and how large its answer may grow. A hostile or broken node must not hold the
/// run or fill the machine: every request has a deadline, and every answer a bound.
struct Limits {
    long deadline_s;          ///< from the first byte sent to the last byte received
    std::uint64_t max_bytes;  ///< of the answer
};
// Lookups of the schema, of a few keys or of one count: a node answers them at once, however busy.
constexpr Limits QUICK{30, 64ull << 20};
// The figure queries and the replay: a fleet's GROUP BY over millions of records runs for many seconds.
constexpr Limits HEAVY{600, 512ull << 20};
// Spooled to a temporary file, not held in memory.
constexpr Limits SPOOLED{600, 4ull << 30};
// Bytes that stop flowing for this long, while a request is sent or its answer read, mean a stalled node.
constexpr long STALL_S = 60;

/// One libcurl handle talking to the nodes of a URL, one request at a time.
class Http {
public:
    /// Talks to the nodes of `url`, which must outlive it; the password comes from VELMORAKIST_CLICKHOUSE_PASSWORD.
    explicit Http(const ClickHouseUrl& url);
    ~Http();
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    /// A table of rows sent along with a query in the request's body (ClickHouse's external data), which the
    /// query reads by `name`: texts of any length go there, never into the query's own text.
    struct External {
        std::string name;       ///< a plain word
        std::string structure;  ///< "a String, b String"
        std::string rows;       ///< RowBinary
    };

    /// Runs `sql` on node `node`. With `data`, the statement goes in the URL and `data` is its input (an INSERT).
    /// With `to`, the answer goes to that file instead of the returned text. With `external`, the statement goes
    /// in the URL and the tables in the body. Throws ChError, or RunCancelled once `cancel` is set.
    std::string run(std::size_t node, std::string_view sql, const std::string* data = nullptr, std::FILE* to = nullptr,
                    Limits limits = QUICK, const std::vector<External>* external = nullptr);

    /// Whether the node answers GET /ping with "Ok.".
    bool ping(std::size_t node);

    const std::atomic<bool>* cancel = nullptr;  ///< when set, a request in flight stops

private:
    std::string scheme() const { return url_.secure ? "https://" : "http://"; }
    std::string host_port(std::size_t node) const;

    const ClickHouseUrl& url_;
    CURL* curl_;
    std::string password_;
    std::string scratch_;
};

/// A store's nodes: the URL, its HTTP client, the node in use and the fail-over to the next one.
class Connection {
public:
    explicit Connection(ClickHouseUrl url) : url_(std::move(url)), http_(url_) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Takes the first listed node that answers as the node in use; false when none does.
    bool find_node();

    const ClickHouseUrl& url() const { return url_; }
    Http& http() { return http_; }
    /// The node in use.
    std::size_t node() const { return node_; }

    /// Runs `ask(node)` on the node in use; when that node cannot be reached, on a cluster the next listed node
    /// becomes the one in use and is asked, until each has been tried once.
    template <typename Ask>
    std::invoke_result_t<Ask, std::size_t> fail_over(Ask&& ask) {
        for (std::size_t tries = 0;; ++tries) {
            try {
                return ask(node_);
            } catch (const ChError& e) {
                if (!e.unreachable || tries + 1 >= url_.nodes.size() || url_.cluster.empty()) throw;
                node_ = (node_ + 1) % url_.nodes.size();
            }
        }
    }

    /// Runs a statement on the node in use, failing over as fail_over does; see Http::run.
    std::string run(std::string_view sql, const std::string* data = nullptr, Limits limits = QUICK,
                    const std::vector<Http::External>* external = nullptr) {
        return fail_over([&](std::size_t n) { return http_.run(n, sql, data, nullptr, limits, external); });
    }

    /// The table that queries read and inserts write: the Distributed one on a cluster.
    std::string table(const char* name) const;
    /// The table that holds a node's own rows.
    std::string local(const char* name) const;
    /// The nodes whose own tables hold rows: every listed node of a cluster, else the one in use.
    std::vector<std::size_t> shard_nodes() const;

private:
    ClickHouseUrl url_;
    Http http_;
    std::size_t node_ = 0;
};

}  // namespace vk::ch
