// zkqvrctl: the reference server of the managed-document service.
//   zkqvrctl --store DIR init
//   zkqvrctl --store DIR seed FILE.json
//   zkqvrctl --store DIR user add NAME [--userid N]   (password on stdin)
//   zkqvrctl --store DIR user list [--json] | user remove NAME | user passwd NAME
//   zkqvrctl --store DIR session list [--json] | session end NAME|all
//   zkqvrctl --store DIR journal
//   zkqvrctl --store DIR report prune
//   zkqvrctl --store DIR serve    (the SSH forced command)
#include <fcntl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "core/password.hpp"
#include "core/report.hpp"
#include "core/seed.hpp"
#include "core/serve.hpp"
#include "store/store.hpp"
#include "vizedururid.h"

namespace {

constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
constexpr std::size_t seed_max = std::size_t{256} << 20;

// A bad administration command: its own usage, in one line.
int usage_of(const char* line) {
  std::fprintf(stderr, "zkqvrctl: usage: zkqvrctl --store DIR %s\n", line);
  return exit_usage;
}

void print_usage(FILE* to) {
  std::fputs(
      "usage: zkqvrctl --help | --version\n"
      "       zkqvrctl --store DIR init\n"
      "       zkqvrctl --store DIR seed FILE.json\n"
      "       zkqvrctl --store DIR user add NAME [--userid N]  (password on standard input)\n"
      "       zkqvrctl --store DIR user list [--json]\n"
      "       zkqvrctl --store DIR user remove NAME\n"
      "       zkqvrctl --store DIR user passwd NAME  (password on standard input)\n"
      "       zkqvrctl --store DIR session list [--json]\n"
      "       zkqvrctl --store DIR session end NAME|all\n"
      "       zkqvrctl --store DIR journal\n"
      "       zkqvrctl --store DIR report prune\n"
      "       zkqvrctl --store DIR serve\n",
      to);
}

int usage() {
  print_usage(stderr);
  return exit_usage;
}

int fail(const std::string& message) {
  // One line, whatever the message holds.
  std::string line = "zkqvrctl: " + message;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  return exit_failed;
}

// libpq prints a few warnings of its own straight to standard error while
// connecting (a pass file that others can read, for one); serve's standard
// error is its one line, so they go nowhere while the store opens. The
// server's notices are kept off it by the store itself.
class stderr_dropped {
 public:
  stderr_dropped() {
    std::fflush(stderr);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
    if (null >= 0) ::close(null);
  }
  ~stderr_dropped() {
    std::fflush(stderr);
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  stderr_dropped(const stderr_dropped&) = delete;
  stderr_dropped& operator=(const stderr_dropped&) = delete;

 private:
  int saved_ = -1;
};

int cmd_serve(const std::string& dir) {
  const char* command = std::getenv("SSH_ORIGINAL_COMMAND");
  if (command == nullptr) return fail("serve: no command (SSH_ORIGINAL_COMMAND is not set)");
  const char* client = std::getenv("SSH_CLIENT");
  std::unique_ptr<zkq::store> s;
  try {
    stderr_dropped quiet;
    s = zkq::open_store(dir);
  } catch (const std::exception& e) {
    return fail(std::string("store: ") + e.what());
  }
  zkq::served r = zkq::serve(*s, zkq::system_clock(), command, client ? client : "");
  if (!r.ok()) return fail(r.error);
  if (!r.notice.empty()) (void)fail(r.notice);
  // One write: the header, its number and its line feed reach the client
  // together.
  return zkq::write_all(STDOUT_FILENO, r.reply) ? 0 : exit_failed;
}

int cmd_init(const std::string& dir) {
  zkq::create_store(dir);
  return 0;
}

int cmd_seed(const std::string& dir, const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("seed: cannot read " + file);
  std::string text;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > seed_max) return fail("seed: " + file + " is too large");
  }
  if (in.bad()) return fail("seed: cannot read " + file);
  auto s = zkq::open_store(dir);
  try {
    zkq::seed_counts n = zkq::load_seed(*s, text);
    std::printf("seeded %zu users, %zu devices, %zu documents, %zu configuration items\n", n.users,
                n.devices, n.documents, n.config);
  } catch (const zkq::seed_error& e) {
    return fail(std::string("seed refused, nothing loaded: ") + e.what());
  }
  return 0;
}

// At a terminal, the password is asked for and not echoed.
class quiet_terminal {
 public:
  quiet_terminal() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    std::fputs("password: ", stderr);
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~quiet_terminal() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    std::fputs("\n", stderr);
  }
  quiet_terminal(const quiet_terminal&) = delete;
  quiet_terminal& operator=(const quiet_terminal&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// The password is the first line of standard input, so that it never shows
// in a process list or a shell history. Empty when there is none; `problem`
// says why.
std::string read_password(std::string& problem) {
  std::string password;
  {
    quiet_terminal quiet;
    char c;
    std::size_t n = 0;
    while (std::cin.get(c) && c != '\n') {
      if (++n > 4096) {
        problem = "password too long";
        return "";
      }
      password.push_back(c);
    }
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) problem = "no password on standard input";
  return password;
}

int cmd_user_add(const std::string& dir, const std::string& name, std::optional<std::int32_t> id) {
  std::string problem;
  std::string password = read_password(problem);
  if (password.empty()) return fail("user add: " + problem);
  problem = zkq::user_problem(name, password);
  if (!problem.empty()) return fail("user add: " + problem);

  auto s = zkq::open_store(dir);
  zkq::user u;
  u.name = name;
  u.password_hash = zkq::hash_password(password);
  zkq::transaction t(*s, zkq::txn_mode::write);
  if (s->find_user(name)) return fail("user add: user \"" + name + "\" exists");
  u.userid = id.value_or(s->next_userid());
  try {
    s->add_user(u);
  } catch (const zkq::conflict_error&) {
    return fail("user add: user number " + std::to_string(u.userid) + " is taken");
  }
  t.commit();
  std::printf("user %s added with number %d\n", name.c_str(), u.userid);
  return 0;
}

// Stored texts are bytes; any that are not UTF-8 are shown replaced.
void print_json_line(const nlohmann::json& j) {
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
}

int cmd_user_list(const std::string& dir, bool json) {
  auto s = zkq::open_store(dir);
  zkq::transaction t(*s, zkq::txn_mode::read);
  auto users = s->users();
  t.commit();
  for (const auto& u : users) {
    if (json) {
      print_json_line({{"userid", u.userid}, {"name", u.name}});
    } else {
      std::printf("%d %s\n", u.userid, u.name.c_str());
    }
  }
  return std::fflush(stdout) == 0 ? 0 : exit_failed;
}

int cmd_user_remove(const std::string& dir, const std::string& name) {
  auto s = zkq::open_store(dir);
  zkq::transaction t(*s, zkq::txn_mode::write);
  if (!s->remove_user(name)) return fail("user remove: no user \"" + name + "\"");
  t.commit();
  std::printf("user %s removed, and their sessions ended\n", name.c_str());
  return 0;
}

int cmd_user_passwd(const std::string& dir, const std::string& name) {
  std::string problem;
  std::string password = read_password(problem);
  if (password.empty()) return fail("user passwd: " + problem);
  problem = zkq::user_problem(name, password);
  if (!problem.empty()) return fail("user passwd: " + problem);
  auto s = zkq::open_store(dir);
  const std::string hash = zkq::hash_password(password);
  zkq::transaction t(*s, zkq::txn_mode::write);
  if (!s->set_password_hash(name, hash)) return fail("user passwd: no user \"" + name + "\"");
  // A new password is often set because the old one leaked: whoever logged
  // in with it is logged out too.
  s->end_sessions(name);
  t.commit();
  std::printf("password of %s changed, and their sessions ended\n", name.c_str());
  return 0;
}

std::string utc_time(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char text[32] = "?";
  if (::gmtime_r(&t, &tm) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Live sessions only: expired ones wait for the next login to be dropped.
int cmd_session_list(const std::string& dir, bool json) {
  auto s = zkq::open_store(dir);
  zkq::transaction t(*s, zkq::txn_mode::read);
  auto sessions = s->sessions();
  t.commit();
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  for (const auto& x : sessions) {
    if (x.expires <= now) continue;
    if (json) {
      print_json_line({{"username", x.username},
                       {"userid", x.userid},
                       {"clientip", x.clientip},
                       {"expires", x.expires}});
    } else {
      std::printf("%s %d %s %s\n", x.username.c_str(), x.userid,
                  x.clientip.empty() ? "-" : x.clientip.c_str(), utc_time(x.expires).c_str());
    }
  }
  return std::fflush(stdout) == 0 ? 0 : exit_failed;
}

int cmd_session_end(const std::string& dir, const std::string& who) {
  auto s = zkq::open_store(dir);
  zkq::transaction t(*s, zkq::txn_mode::write);
  std::optional<std::string_view> name;
  if (who != "all") {
    if (!s->find_user(who)) return fail("session end: no user \"" + who + "\"");
    name = who;
  }
  std::int64_t n = s->end_sessions(name);
  t.commit();
  std::printf("%lld sessions ended\n", static_cast<long long>(n));
  return 0;
}

int cmd_journal(const std::string& dir) {
  auto s = zkq::open_store(dir);
  zkq::transaction t(*s, zkq::txn_mode::read);
  s->for_each_journal([](const zkq::journal_entry& e) {
    nlohmann::json j = {{"id", e.id},
                        {"userid", e.userid},
                        {"timestamp", e.timestamp},
                        {"clientip", e.clientip},
                        {"filecode", e.filecode},
                        {"copyno", e.copyno},
                        {"ident", e.ident},
                        {"operation", e.operation},
                        {"thumbprint", e.thumbprint}};
    print_json_line(j);
  });
  t.commit();
  return std::fflush(stdout) == 0 ? 0 : exit_failed;
}

// What a request that makes a report does first, for a store that gets
// none for a while.
int cmd_report_prune(const std::string& dir) {
  auto s = zkq::open_store(dir);
  std::size_t n = zkq::prune_reports(*s, zkq::system_clock().now_ms() / 1000);
  std::printf("removed %zu reports\n", n);
  return std::fflush(stdout) == 0 ? 0 : exit_failed;
}

int run(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    print_usage(stdout);
    return std::fflush(stdout) == 0 ? 0 : exit_failed;
  }
  if (args.size() == 1 && args[0] == "--version") {
    // The server speaks the protocol of the client library of its version.
    std::printf("zkqvrctl %s (vizedururid %d.%d.%d)\n", ZKQ_VERSION, VIZEDURURID_VERSION_MAJOR,
                VIZEDURURID_VERSION_MINOR, VIZEDURURID_VERSION_PATCH);
    return std::fflush(stdout) == 0 ? 0 : exit_failed;
  }
  if (args.size() < 3 || args[0] != "--store") return usage();
  const std::string& dir = args[1];
  const std::string& verb = args[2];
  // Only serve may be the forced command: anything else would let an SSH
  // client reach the store's administration.
  if (verb != "serve" && std::getenv("SSH_ORIGINAL_COMMAND") != nullptr) {
    return fail("only \"serve\" runs as a forced command");
  }
  if (verb == "serve" && args.size() == 3) return cmd_serve(dir);
  if (verb == "init" && args.size() == 3) return cmd_init(dir);
  if (verb == "seed" && args.size() == 4) return cmd_seed(dir, args[3]);
  if (verb == "journal" && args.size() == 3) return cmd_journal(dir);
  if (verb == "report" && args.size() == 4 && args[3] == "prune") return cmd_report_prune(dir);
  if (verb == "user" && args.size() >= 5 && args[3] == "add") {
    std::optional<std::int32_t> id;
    if (args.size() == 7 && args[5] == "--userid") {
      std::int32_t v = 0;
      const std::string& t = args[6];
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc() || p != t.data() + t.size() || v < 1) {
        return fail("user add: --userid takes a number from 1 to 2147483647");
      }
      id = v;
    } else if (args.size() != 5) {
      return usage();
    }
    return cmd_user_add(dir, args[4], id);
  }
  const std::size_t n = args.size();
  if (verb == "user" && n >= 4 && args[3] == "list") {
    if (n == 4 || (n == 5 && args[4] == "--json")) return cmd_user_list(dir, n == 5);
    return usage_of("user list [--json]");
  }
  if (verb == "user" && n >= 4 && args[3] == "remove") {
    return n == 5 ? cmd_user_remove(dir, args[4]) : usage_of("user remove NAME");
  }
  if (verb == "user" && n >= 4 && args[3] == "passwd") {
    return n == 5 ? cmd_user_passwd(dir, args[4])
                  : usage_of("user passwd NAME  (password on standard input)");
  }
  if (verb == "session" && n >= 4 && args[3] == "list") {
    if (n == 4 || (n == 5 && args[4] == "--json")) return cmd_session_list(dir, n == 5);
    return usage_of("session list [--json]");
  }
  if (verb == "session" && n >= 4 && args[3] == "end") {
    return n == 5 ? cmd_session_end(dir, args[4]) : usage_of("session end NAME|all");
  }
  if (verb == "user") return usage_of("user add|list|remove|passwd ...");
  if (verb == "session") return usage_of("session list|end ...");
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  // A client that went away must not kill the server half-way through.
  ::signal(SIGPIPE, SIG_IGN);
  // Nothing in OpenSSL's configuration file is used here, and reading it
  // costs every request about a millisecond.
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
    return fail("cannot initialise OpenSSL");
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return run(args);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
