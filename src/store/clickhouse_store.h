// The store on ClickHouse, for a provider's fleet: one node or a cluster of shards, over the HTTP interface.
#pragma once

#include <memory>
#include <string>

#include "store/clickhouse_url.h"
#include "store/store.h"

namespace vk {

/// Opens the store that `url` names, creating its database and tables where they are missing (on every listed
/// node, with `cluster`: a local table plus a Distributed table over the cluster). Tables that already exist are
/// used as they are. Throws StoreError when no node answers, the store was written by a newer version, or a
/// password would go over plain http to a node other than this machine without insecure=1.
std::unique_ptr<Store> open_clickhouse_store(const std::string& url);

}  // namespace vk
