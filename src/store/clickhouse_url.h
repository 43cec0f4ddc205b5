// A clickhouse:// store URL read into its nodes, database and options, and the check that a password stays safe.
#pragma once

#include <string>
#include <vector>

namespace vk {

/// What a clickhouse:// URL names.
struct ClickHouseUrl {
    struct Node {
        std::string host;  ///< without brackets for IPv6
        int port = 8123;
    };
    std::string user = "default";
    std::vector<Node> nodes;  ///< in the order given; work goes to the first that answers
    std::string database;
    std::string cluster;  ///< the cluster of the servers' remote_servers; empty for one node's plain tables
    bool secure = false;  ///< https instead of http
    bool insecure = false;  ///< a password may go over plain http to a node beyond this machine
};

/// Reads clickhouse://USER@HOST[:PORT][,HOST[:PORT]…]/DB[?cluster=NAME&secure=1&insecure=1]. Throws StoreError for any other
/// form, a password in the URL (it belongs in VELMORAKIST_CLICKHOUSE_PASSWORD) or names that are not plain words.
ClickHouseUrl parse_clickhouse_url(const std::string& url);

/// Throws StoreError (naming the store as `shown`, never the password) when a password would go over plain http
/// to a node other than this machine (127.0.0.0/8, ::1, localhost) and the URL does not say insecure=1.
void check_password_transport(const ClickHouseUrl& url, bool has_password, const std::string& shown);

}  // namespace vk
