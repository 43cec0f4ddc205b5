// The store on ClickHouse, for a provider's fleet: one node or a cluster of shards, over the HTTP interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "store/store.h"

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

/// Opens the store that `url` names, creating its database and tables where they are missing (on every listed
/// node, with `cluster`: a local table plus a Distributed table over the cluster). Tables that already exist are
/// used as they are. Throws StoreError when no node answers, the store was written by a newer version, or a
/// password would go over plain http to a node other than this machine without insecure=1.
std::unique_ptr<Store> open_clickhouse_store(const std::string& url);

}  // namespace vk
