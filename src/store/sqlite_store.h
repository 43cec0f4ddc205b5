// The store kept in one SQLite file: the default, with no server to run.
#pragma once

#include <filesystem>
#include <memory>

#include "store/store.h"

namespace vk {

/// Opens (creating on first use) the SQLite store at `file`; a store of an older schema is migrated in one
/// transaction. Throws StoreError for a file that is not a store, a store of a newer version, or one that
/// cannot be opened; such a file is never changed.
std::unique_ptr<Store> open_sqlite_store(const std::filesystem::path& file);

}  // namespace vk
