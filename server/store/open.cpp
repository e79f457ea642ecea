// Chooses the backend for a store location. Today every location is a
// directory holding an SQLite database and a reports folder.
#include "store/sqlite/sqlite_store.hpp"
#include "store/store.hpp"

namespace zkq {

std::unique_ptr<store> create_store(const std::string& location) {
  return sqlite_store::create(location);
}

std::unique_ptr<store> open_store(const std::string& location) {
  return sqlite_store::open(location);
}

}  // namespace zkq
