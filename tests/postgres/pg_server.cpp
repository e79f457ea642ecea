#include "postgres/pg_server.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#if !defined(VZ_PG_TEMP_SCRIPT) || !defined(VZ_PG_CACHE_DIR)
#error "VZ_PG_TEMP_SCRIPT must name tests/postgres/pg_temp.sh, VZ_PG_CACHE_DIR a build folder"
#endif

extern char** environ;

namespace vz::test {

namespace {

// A descriptor closed on destruction.
class fd_owner {
 public:
  explicit fd_owner(int fd = -1) : fd_(fd) {}
  ~fd_owner() { reset(); }
  fd_owner(const fd_owner&) = delete;
  fd_owner& operator=(const fd_owner&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct pipe_pair {
  fd_owner read, write;
};

pipe_pair make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  return {fd_owner(fds[0]), fd_owner(fds[1])};
}

class spawn_actions {
 public:
  spawn_actions() { ::posix_spawn_file_actions_init(&a_); }
  ~spawn_actions() { ::posix_spawn_file_actions_destroy(&a_); }
  spawn_actions(const spawn_actions&) = delete;
  spawn_actions& operator=(const spawn_actions&) = delete;
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
};

class spawn_attr {
 public:
  spawn_attr() { ::posix_spawnattr_init(&a_); }
  ~spawn_attr() { ::posix_spawnattr_destroy(&a_); }
  spawn_attr(const spawn_attr&) = delete;
  spawn_attr& operator=(const spawn_attr&) = delete;
  posix_spawnattr_t* get() { return &a_; }

 private:
  posix_spawnattr_t a_;
};

// Starts argv with the given descriptors as its standard input and output
// (standard error joins the output); returns the pid.
int spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, bool own_session) {
  spawn_actions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), in_fd, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out_fd, 1);
  ::posix_spawn_file_actions_adddup2(actions.get(), out_fd, 2);
  spawn_attr attr;
  if (own_session) ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

int wait_status(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string percent_slashes(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

}  // namespace

int run_program(const std::vector<std::string>& argv, std::string* output) {
  fd_owner null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto out = make_pipe();
  int pid = spawn(argv, null_in.get(), out.write.get(), false);
  out.write.reset();
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out.read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (output) *output = std::move(text);
  return wait_status(pid);
}

pg_server::pg_server() {
  auto in = make_pipe();
  auto out = make_pipe();
  // Its own session: a Ctrl-C to the test's process group must not stop the
  // holder before it has removed the server.
  holder_pid_ = spawn({"env", "VZ_PG_CACHE=" VZ_PG_CACHE_DIR, "bash", VZ_PG_TEMP_SCRIPT, "serve"},
                      in.read.get(), out.write.get(), true);
  in.read.reset();
  out.write.reset();
  holder_in_ = in.write.release();

  std::string text;
  char buf[4096];
  while (text.find('\n') == std::string::npos) {
    ssize_t n = ::read(out.read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (text.starts_with("ready ") && text.find('\n') != std::string::npos) {
    dir_ = text.substr(6, text.find('\n') - 6);
    return;
  }
  ::close(holder_in_);
  holder_in_ = -1;
  // The rest of what it printed explains the failure.
  for (;;) {
    ssize_t n = ::read(out.read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  int status = wait_status(holder_pid_);
  holder_pid_ = -1;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (status == 77 && text.starts_with("skip ")) throw pg_unavailable(text.substr(5));
  throw std::runtime_error("starting PostgreSQL failed (status " + std::to_string(status) +
                           "): " + text);
}

pg_server::~pg_server() {
  if (holder_in_ >= 0) ::close(holder_in_);
  if (holder_pid_ > 0) wait_status(holder_pid_);
}

std::string pg_server::conninfo(const std::string& db) const {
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
  return v && *v && std::string_view(v) != "0";
}

std::unique_ptr<pg_server> pg_suite::server_;
std::string pg_suite::skip_reason_;
int pg_suite::databases_ = 0;

void pg_suite::SetUpTestSuite() {
  if (server_ || !skip_reason_.empty()) return;
  try {
    server_ = std::make_unique<pg_server>();
  } catch (const pg_unavailable& e) {
    skip_reason_ = e.what();
  } catch (const std::exception& e) {
    skip_reason_ = std::string("FAILED: ") + e.what();
  }
}

void pg_suite::TearDownTestSuite() {
  server_.reset();
  skip_reason_.clear();
}

void pg_suite::SetUp() {
  if (server_) return;
  if (skip_reason_.starts_with("FAILED: ")) FAIL() << skip_reason_.substr(8);
  if (pg_required()) {
    FAIL() << "PostgreSQL is required here (VZ_REQUIRE_POSTGRES) but: " << skip_reason_;
  }
  GTEST_SKIP() << "no PostgreSQL server: " << skip_reason_;
}

std::string pg_suite::fresh_database() {
  std::string name = "t" + std::to_string(++databases_);
  server_->create_database(name);
  return server_->conninfo(name);
}

}  // namespace vz::test
