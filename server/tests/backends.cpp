// The backends every parameterised server test runs against. A backend is
// one row here.
#include <atomic>

#include "postgres/pg_server.hpp"
#include "store/postgres/pg_store.hpp"
#include "store/sqlite/sqlite_store.hpp"
#include "tests/support.hpp"

namespace zkq::test {

namespace {

// One throwaway PostgreSQL server per test program, started when a test
// first needs it and removed when the program ends (however it ends).
vz::test::pg_server& shared_postgres() {
  static const auto server = std::make_unique<vz::test::pg_server>();
  return *server;
}

// A database of its own for each store; its connection string is kept in
// the scratch directory for open().
std::string new_database(const std::string& scratch) {
  static std::atomic<int> count{0};
  const std::string name = "store" + std::to_string(++count);
  shared_postgres().create_database(name);
  const std::string info = shared_postgres().conninfo(name);
  write_file(scratch + "/conninfo", info);
  return info;
}

}  // namespace

std::vector<backend> test_backends() {
  std::vector<backend> rows = {
      {"SQLite", [](const std::string& dir) { return sqlite_store::create(dir + "/store"); },
       [](const std::string& dir) { return sqlite_store::open(dir + "/store"); }},
  };
  // Without a server the PostgreSQL rows are left out and
  // PostgresBackend.RunsTheSharedTests says why (it fails where the server is
  // required).
  if (vz::test::pg_unavailable_reason().empty() || vz::test::pg_required()) {
    rows.push_back(
        {"PostgreSQL", [](const std::string& dir) { return pg_store::create(new_database(dir)); },
         [](const std::string& dir) { return pg_store::open(read_file(dir + "/conninfo")); }});
  }
  return rows;
}

}  // namespace zkq::test
