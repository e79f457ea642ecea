// Chooses the backend for a store location: a libpq connection string or
// URI names a PostgreSQL database (the store loaded only then); anything
// else is a directory holding an SQLite database and a reports folder.
#include "store/postgres/pg_store.hpp"
#include "store/sqlite/sqlite_store.hpp"
#include "store/store.hpp"

namespace zkq {

std::unique_ptr<store> create_store(const std::string& location) {
  if (pg_store::names_database(location)) return pg_store::loaded_module().create(location);
  return sqlite_store::create(location);
}

std::unique_ptr<store> open_store(const std::string& location) {
  if (pg_store::names_database(location)) return pg_store::loaded_module().open(location);
  return sqlite_store::open(location);
}

}  // namespace zkq
