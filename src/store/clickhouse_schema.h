// The store's tables on ClickHouse: what they are, and their creation and upgrade on every node.
#pragma once

#include <string>

#include "store/clickhouse_http.h"

namespace vk::ch {

/// Creates on every node what the store lacks, and upgrades a store of an older version, the node in use
/// first so that a newer store is refused before anything is created anywhere. Throws StoreError, naming the
/// store as `shown`.
void prepare_schema(Connection& c, const std::string& shown);

}  // namespace vk::ch
