#include "store/store.h"

#include <cstdlib>

#include "common/paths.h"
#include "common/url_secrets.h"
#include "store/clickhouse_store.h"
#include "store/pg_store.h"
#include "store/sqlite_store.h"
#include "store/store_keys.h"

namespace vk {

std::filesystem::path default_store_path() {
    // The base directory specification ignores a relative XDG_DATA_HOME.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        return std::filesystem::path(data) / "velmorakist" / "history.sqlite";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::filesystem::path(home) / ".local" / "share" / "velmorakist" / "history.sqlite";
    return {};
}

namespace {

// The folders on the way are resolved, links included; the store's own name is not, so that a link planted in its
// place is seen (and refused) rather than followed.
std::filesystem::path store_file(const std::string& dest) {
    const std::filesystem::path given(dest);
    const std::string name = given.filename().string();
    if (name.empty() || name == "." || name == ".." || name == "~") return resolve_user_path(dest);
    return resolve_user_path(given.parent_path().string()) / name;
}

}  // namespace

std::unique_ptr<Store> open_store(const std::string& dest) {
    // The form of DEST alone chooses the kind, so a path can never be taken for a server by accident.
    // The URL itself is not repeated: it may hold a password.
    if (dest.starts_with("postgresql://") || dest.starts_with("postgres://"))
        return open_pg_store(dest);
    if (dest.starts_with("clickhouse://")) {
        // Also the forms the URL's own reader takes for a host ("user:pa/ss@host").
        if (url_password(dest))
            throw store_keys::password_in_url("VELMORAKIST_CLICKHOUSE_PASSWORD");
        return open_clickhouse_store(dest);
    }
    return open_sqlite_store(store_file(dest));
}

}  // namespace vk
