// The store on a PostgreSQL server, shared by a team: the same tables and rules as the SQLite file.
#pragma once

#include <memory>
#include <string>

#include "store/store.h"

namespace vk {

/// Opens the store in the database that `url` names (postgresql://USER@HOST[:PORT]/DB?OPTIONS, given to libpq as
/// it is), creating its tables on first use. A URL holding a password is refused: libpq reads it from PGPASSWORD
/// or ~/.pgpass. Throws StoreError for a server that cannot be reached, a database holding other tables of the
/// same names, or a store of a newer version; such a database is never changed.
std::unique_ptr<Store> open_pg_store(const std::string& url);

}  // namespace vk
