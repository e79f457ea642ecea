// The backends every parameterised server test runs against. A backend is
// one row here.
#include "store/sqlite/sqlite_store.hpp"
#include "tests/support.hpp"

namespace zkq::test {

std::vector<backend> test_backends() {
  return {
      {"SQLite", [](const std::string& dir) { return sqlite_store::create(dir + "/store"); },
       [](const std::string& dir) { return sqlite_store::open(dir + "/store"); }},
  };
}

}  // namespace zkq::test
