// Test fixture: a throwaway PostgreSQL server (tests/postgres/pg_temp.sh)
// owned by an object. The script's "serve" process holds the server and
// removes it once our end of its standard input closes, so the server goes
// away on every exit path of the test program, a crash or a kill included.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child.hpp"

namespace vz::test {

// The server cannot be started on this machine; what() says why.
struct pg_unavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs argv (no shell) and returns its exit status; its standard output and
// error, merged, go to *output when given.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

class pg_server {
 public:
  // Starts the server; throws pg_unavailable when it cannot be started here,
  // std::runtime_error (with the script's messages) when starting failed.
  pg_server();
  ~pg_server();
  pg_server(const pg_server&) = delete;
  pg_server& operator=(const pg_server&) = delete;

  const std::string& dir() const { return dir_; }            // socket folder
  std::string conninfo(const std::string& db = "vz") const;  // keyword form, role "vz"
  std::string uri(const std::string& db = "vz") const;       // URI form, role "vz"
  std::string superuser_conninfo() const;
  // Role "vz_pw" on database "vz_pw", authenticated by password; the
  // password is in pgpass_file() only.
  std::string password_conninfo() const;
  std::string pgpass_file() const { return dir_ + "/pgpass"; }

  // A further empty database owned by "vz"; name: [a-z][a-z0-9_]*.
  void create_database(const std::string& name);
  // Stops the server (clean shutdown) and starts it again, for outage tests.
  void stop();
  void start();

 private:
  void script(const std::vector<std::string>& args);

  // pg_temp.sh serve; closing its standard input removes the server.
  std::unique_ptr<child> holder_;
  std::string dir_;
};

// Why no server can be started here, or "" when one can (asked once per
// program).
std::string pg_unavailable_reason();

// Set (VZ_REQUIRE_POSTGRES, as CI does): a missing server fails the tests
// instead of skipping them.
bool pg_required();

// A test suite sharing one server. Tests skip (with the reason) when no
// server can be started, unless VZ_REQUIRE_POSTGRES is set (CI), where that
// is a failure.
class pg_suite : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  void SetUp() override;
  static pg_server& pg() { return *server_; }
  // A fresh database for the calling test, named after it.
  static std::string fresh_database();

 private:
  static std::unique_ptr<pg_server> server_;
  static std::string skip_reason_;
  static int databases_;
};

}  // namespace vz::test
