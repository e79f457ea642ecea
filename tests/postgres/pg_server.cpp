/*
 * Drives a throwaway PostgreSQL server through a shell script and shares it among the tests of a
 * suite. The constructor launches the script's long-lived "serve" process and learns the server's
 * folder from its "ready" line; connection strings are then built from that folder. Creating
 * databases, stopping and starting are separate short runs of the same script, told the folder as
 * an argument. Closing the serving process's input ends the server, so that process must stay
 * owned for as long as the server is used. The suite keeps either a server or the reason there is
 * none, and its SetUp turns that reason into a skip or a failure.
 */
#include "postgres/pg_server.hpp"

#include <chrono>
#include <cstdlib>

#if !defined(VZ_PG_TEMP_SCRIPT) || !defined(VZ_PG_CACHE_DIR)
#error "VZ_PG_TEMP_SCRIPT must name tests/postgres/pg_temp.sh, VZ_PG_CACHE_DIR a build folder"
#endif

namespace vz::test {

namespace {

// A raw slash would end the host part of a URI, so "/tmp/x" has to be written "%2Ftmp%2Fx".
std::string percent_slashes(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

}  // namespace

int run_program(const std::vector<std::string>& argv, std::string* output) {
  child_result r = run_child(argv, {.merge_error = true, .search_path = true});
  if (output) *output = std::move(r.out);
  return r.status();
}

pg_server::pg_server() {
  // Its own session: a Ctrl-C to the test's process group must not stop the
  // holder before it has removed the server.
  holder_ = std::make_unique<child>(
      std::vector<std::string>{"env", "VZ_PG_CACHE=" VZ_PG_CACHE_DIR, "bash", VZ_PG_TEMP_SCRIPT,
                               "serve"},
      child_options{
          .hold_input = true, .merge_error = true, .new_session = true, .search_path = true});
  if (holder_->read_until("\n", std::chrono::hours(1)) && holder_->out().starts_with("ready ")) {
    const std::string& text = holder_->out();
    dir_ = text.substr(6, text.find('\n') - 6);
    return;
  }
  // Must come before wait(): a script still reading its input would otherwise never end.
  holder_->close_input();
  // The rest of what it printed explains the failure.
  child_result r = holder_->wait();
  holder_.reset();
  std::string text = std::move(r.out);
  int status = r.status();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Both the status and the prefix are needed to count as unavailable, which may be skipped; any
  // other ending is an error, which pg_suite reports as a failure.
  if (status == 77 && text.starts_with("skip ")) throw pg_unavailable(text.substr(5));
  throw std::runtime_error("starting PostgreSQL failed (status " + std::to_string(status) +
                           "): " + text);
}

pg_server::~pg_server() {
  if (holder_) {
    // Close first, then wait: the holder ends only once its input closes, and waiting for it keeps
    // the destructor from returning while the removal is still going on.
    holder_->close_input();
    holder_->wait();
  }
}

std::string pg_server::conninfo(const std::string& db) const {
  // libpq takes a host that begins with a slash as a socket folder; the port then only selects the
  // socket's file name in it.
  return "host=" + dir_ + " port=5432 dbname=" + db + " user=vz";
}

std::string pg_server::uri(const std::string& db) const {
  return "postgresql://vz@" + percent_slashes(dir_) + ":5432/" + db;
}

std::string pg_server::superuser_conninfo() const {
  return "host=" + dir_ + " port=5432 dbname=postgres user=postgres";
}

std::string pg_server::password_conninfo() const {
  return "host=" + dir_ + " port=5432 dbname=vz_pw user=vz_pw";
}

void pg_server::script(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"bash", VZ_PG_TEMP_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  int status = run_program(argv, &output);
  if (status != 0) {
    throw std::runtime_error("pg_temp.sh " + args[0] + " failed (status " + std::to_string(status) +
                             "): " + output);
  }
}

void pg_server::create_database(const std::string& name) { script({"createdb", dir_, name}); }
void pg_server::stop() { script({"stop", dir_}); }
void pg_server::start() { script({"start", dir_}); }

std::string pg_unavailable_reason() {
  // A static local is initialised once, so later calls reuse the first answer. Since "" means that
  // a server can be started, a failed check that printed nothing gets a made-up message instead.
  static const std::string reason = [] {
    std::string out;
    int status = run_program({"bash", VZ_PG_TEMP_SCRIPT, "check"}, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    if (status == 0) return std::string();
    return out.empty() ? "pg_temp.sh check failed (status " + std::to_string(status) + ")" : out;
  }();
  return reason;
}

bool pg_required() {
  const char* v = std::getenv("VZ_REQUIRE_POSTGRES");
  // Unset, empty and "0" mean not required; any other value, even "no", means required.
  return v && *v && std::string_view(v) != "0";
}

std::unique_ptr<pg_server> pg_suite::server_;
std::string pg_suite::skip_reason_;
int pg_suite::databases_ = 0;

void pg_suite::SetUpTestSuite() {
  // A kept reason means that starting was already tried, so it is not tried again before
  // TearDownTestSuite clears it.
  if (server_ || !skip_reason_.empty()) return;
  try {
    server_ = std::make_unique<pg_server>();
  } catch (const pg_unavailable& e) {
    skip_reason_ = e.what();
  } catch (const std::exception& e) {
    // The prefix lets SetUp tell a broken start, which always fails the test, from a missing
    // server, which may be skipped. SetUp cuts off its 8 characters.
    skip_reason_ = std::string("FAILED: ") + e.what();
  }
}

void pg_suite::TearDownTestSuite() {
  server_.reset();
  skip_reason_.clear();
}

void pg_suite::SetUp() {
  if (server_) return;
  // FAIL and GTEST_SKIP return from this function only, so an overriding SetUp must check the
  // outcome before it uses pg().
  if (skip_reason_.starts_with("FAILED: ")) FAIL() << skip_reason_.substr(8);
  if (pg_required()) {
    FAIL() << "PostgreSQL is required here (VZ_REQUIRE_POSTGRES) but: " << skip_reason_;
  }
  GTEST_SKIP() << "no PostgreSQL server: " << skip_reason_;
}

std::string pg_suite::fresh_database() {
  // The counter is not reset with the suite, so names go t1, t2, t3 and never repeat within the
  // program.
  std::string name = "t" + std::to_string(++databases_);
  server_->create_database(name);
  return server_->conninfo(name);
}

}  // namespace vz::test
