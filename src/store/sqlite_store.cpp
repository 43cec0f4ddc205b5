#include "store/sqlite_store.h"

namespace vk {

std::unique_ptr<Store> open_sqlite_store(const std::filesystem::path& file) {
    throw StoreError("SQLite stores are not ready yet: " + file.string());
}

}  // namespace vk
