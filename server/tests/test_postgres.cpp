// The PostgreSQL backend in the shared tables of cases: it is there unless
// no server can be started, and then that is said, not passed over.
#include <gtest/gtest.h>

#include <algorithm>

#include "postgres/pg_server.hpp"
#include "tests/support.hpp"

namespace zkq::test {
namespace {

TEST(PostgresBackend, RunsTheSharedTests) {
  const std::string why = vz::test::pg_unavailable_reason();
  if (!why.empty()) {
    if (vz::test::pg_required()) FAIL() << "PostgreSQL is required here but: " << why;
    GTEST_SKIP() << "the server tests ran on SQLite only; no PostgreSQL server: " << why;
  }
  auto rows = test_backends();
  EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                          [](const backend& b) { return b.name == "PostgreSQL"; }));
}

}  // namespace
}  // namespace zkq::test
