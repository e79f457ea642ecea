// vsh in front of the real sshd of harness.sh (ssh mode): what another
// local user can see or plant, and key folders of awkward names. Runs as
// root, as the harness does; "nobody" plays the other user.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/mux_master.hpp"
#include "vizedururid.h"

namespace {

namespace fs = std::filesystem;
namespace mux = vz::test::mux;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

const std::string host = env("QVR_E2E_HOST");
const std::string port = env("QVR_E2E_PORT");
const std::string conf = env("CONF_DIR");
constexpr const char* ann_password = "open sesame 1";
constexpr const char* ben_password = "b3n's pass";  // no configuration line carries it
constexpr const char* doc1_ident = "F00123456789abcdef0123456789abcdef00";

std::string field(const char* f, std::size_t width) { return std::string(f, strnlen(f, width)); }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

long lines_in(const std::string& text) {
  long n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

std::string run_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class temp_dir {
 public:
  temp_dir() {
    std::string t = (fs::temp_directory_path() / "vz-vsh-e2e-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~temp_dir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::string path;
};

// The run's key pair and known_hosts copied into `dir` (made 0700).
void copy_keys(const std::string& dir, bool with_known_hosts = true) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  const std::string key = "/id_qvrs-" + host;
  fs::copy_file(conf + key, dir + key);
  fs::copy_file(conf + key + ".pub", dir + key + ".pub");
  fs::permissions(dir + key, fs::perms::owner_read | fs::perms::owner_write);
  if (with_known_hosts) fs::copy_file(conf + "/known_hosts", dir + "/known_hosts");
}

// Sets a variable for one scope.
class scoped_env {
 public:
  scoped_env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~scoped_env() { had_ ? ::setenv(name_, old_.c_str(), 1) : ::unsetenv(name_); }
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

int login(const char* user, const char* password, login_record& r) {
  r = login_record{};
  return qvrapi_login(host.c_str(), port.c_str(), user, password, &r);
}

class Vsh : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (env("QVR_E2E_MODE") != "ssh") GTEST_SKIP() << "needs the real sshd of harness.sh";
  }
  void SetUp() override {
    nobody_ = ::getpwnam("nobody");
    if (nobody_ == nullptr) GTEST_SKIP() << "no user nobody";
  }
  const passwd* nobody_ = nullptr;
};

// ---- Another user reading every command line ---------------------------------

// A child process running as nobody that reads every /proc/*/cmdline
// until told to stop, and reports how often it found each of `secrets`,
// how many scans it made and how many vsh or ssh processes it saw (their
// argv[0] as the library and vsh start them). Every sighting counts, vsh's
// first instant included: the library hands it the command in its
// environment, never as an argument.
class watcher {
 public:
  watcher(const passwd* as, std::vector<std::string> secrets) {
    int stop[2], report[2];
    if (::pipe(stop) != 0 || ::pipe(report) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only its own two pipes: it must hold nothing of ours (the
      // harness's lock among them) should it outlive us for a moment.
      ::dup2(stop[0], 3);
      ::dup2(report[1], 4);
      ::close_range(5, ~0u, 0);
      stop[0] = 3;
      report[1] = 4;
      if (::setgroups(0, nullptr) != 0 || ::setgid(as->pw_gid) != 0 || ::setuid(as->pw_uid) != 0 ||
          ::getuid() == 0) {
        ::_exit(3);
      }
      std::vector<long> hits(secrets.size(), 0);
      long scans = 0, clients = 0;
      std::string text, first_hit;
      for (;;) {
        pollfd p{stop[0], POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) break;
        DIR* d = ::opendir("/proc");
        if (d == nullptr) ::_exit(4);
        while (dirent* e = ::readdir(d)) {
          if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
          std::string path = std::string("/proc/") + e->d_name + "/cmdline";
          int fd = ::open(path.c_str(), O_RDONLY);
          if (fd < 0) continue;
          text.clear();
          char buf[8192];
          ssize_t n;
          while ((n = ::read(fd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<std::size_t>(n));
          ::close(fd);
          if (text.rfind(std::string("vsh\0", 4), 0) == 0 ||
              text.rfind(std::string("ssh\0", 4), 0) == 0) {
            ++clients;
          }
          for (std::size_t i = 0; i < secrets.size(); ++i) {
            if (text.find(secrets[i]) == std::string::npos) continue;
            ++hits[i];
            if (i + 1 < secrets.size() && first_hit.empty()) first_hit = text.c_str();
          }
        }
        ::closedir(d);
        ++scans;
      }
      std::string out = std::to_string(scans) + " " + std::to_string(clients);
      for (long h : hits) out += " " + std::to_string(h);
      for (char& c : first_hit) c = c == ' ' ? '_' : c;
      out += " " + (first_hit.empty() ? std::string("none") : first_hit) + "\n";
      (void)!::write(report[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(stop[0]);
    ::close(report[1]);
    stop_ = stop[1];
    report_ = report[0];
  }
  ~watcher() {
    if (stop_ >= 0) ::close(stop_);
    if (report_ >= 0) ::close(report_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  watcher(const watcher&) = delete;
  watcher& operator=(const watcher&) = delete;

  // scans, clients seen, then one count per secret; empty if it failed.
  // `leaker`: argv[0] of the first process that showed a secret.
  std::vector<long> finish(std::string& leaker) {
    ::close(stop_);
    stop_ = -1;
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(report_, buf, sizeof buf)) > 0)
      text.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    std::vector<long> v;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return v;
    std::istringstream in(text);
    for (long x; in >> x;) v.push_back(x);
    in.clear();
    in >> leaker;
    return v;
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  int report_ = -1;
};

TEST_F(Vsh, NoOtherUserSeesAPasswordOrTokenInAnyCommandLine) {
  // Passwords of this run's own (other runs on this machine may use the
  // seed's), one of them with a quote left open, which no configuration
  // line carries.
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
  const std::string plain = "watch " + tag, quoted = "w4tch's " + tag;
  temp_dir t;
  std::ofstream(t.path + "/users.json") << R"({"users": [{"name": "wplain", "password": ")" << plain
                                        << R"(", "userid": 9001}, {"name": "wquote", "password": ")"
                                        << quoted << R"(", "userid": 9002}]})";
  ASSERT_EQ(std::system(("'" + env("QVR_E2E_ZKQVRCTL") + "' --store '" + env("QVR_E2E_STORE") +
                         "' seed '" + t.path + "/users.json' >/dev/null")
                            .c_str()),
            0);
  login_record l{};
  ASSERT_EQ(login("wplain", plain.c_str(), l), 0);
  const std::string auth_id = field(l.auth_id, 24), auth_code = field(l.auth_code, 10);
  // A process that does show a marker proves that the watcher can read
  // root's command lines. It waits on a pipe, so it ends with this test
  // however the test ends, and it holds none of our descriptors (the
  // harness's lock among them).
  const std::string canary = "canary-" + tag;
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  pid_t shown = ::fork();
  if (shown == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(hold[0], 0);
    ::close_range(3, ~0u, 0);
    ::execl("/bin/sh", "sh", "-c", "read x; :", canary.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(hold[0]);
  ASSERT_GT(shown, 0);

  watcher w(nobody_, {plain, quoted, auth_id + " " + auth_code, auth_code, canary});
  int failed_logins = 0, failed_calls = 0;
  for (int i = 0; i < 500; ++i) {
    // Every other login goes the way of a command with a quote left open.
    login_record again{};
    if (i % 2 == 0 ? login("wplain", plain.c_str(), again) != 0
                   : login("wquote", quoted.c_str(), again) != 0) {
      ++failed_logins;
    }
    file_record r{};
    if (qvrapi_query_file(host.c_str(), port.c_str(), &l, doc1_ident, &r) != 0) ++failed_calls;
  }
  std::string leaker;
  std::vector<long> seen = w.finish(leaker);
  ::close(hold[1]);  // the canary's read ends, and with it the canary
  ::waitpid(shown, nullptr, 0);

  EXPECT_EQ(failed_logins, 0);
  EXPECT_EQ(failed_calls, 0);
  ASSERT_EQ(seen.size(), 7u) << "the watcher did not run as nobody";
  EXPECT_GT(seen[0], 0) << "scans";
  EXPECT_GT(seen[1], 0) << "the watcher saw no vsh or ssh at all";
  EXPECT_EQ(leaker, "none") << "the first process that showed a secret";
  EXPECT_EQ(seen[2], 0) << "a password was seen";
  EXPECT_EQ(seen[3], 0) << "a password with a quote was seen";
  EXPECT_EQ(seen[4], 0) << "the tokens were seen";
  EXPECT_EQ(seen[5], 0) << "the session code was seen";
  EXPECT_GT(seen[6], 0) << "the watcher cannot read other users' command lines";
  std::printf("watcher: %ld scans, %ld sightings of vsh or ssh, %ld of a secret\n", seen[0],
              seen[1], seen[2] + seen[3] + seen[4] + seen[5]);
}

// ---- Another user planting a connection master ----------------------------------

// A master of the other user's at the socket name our ssh would use:
// were it used, it would hand back a forged login (user 666), with no
// server involved. It speaks just enough of OpenSSH's multiplexing
// protocol for that.
class forging_master {
 public:
  forging_master(const std::string& path, const passwd* owner) {
    fd_ = mux::bind_socket(path);
    ok_ = fd_ >= 0 && ::chown(path.c_str(), owner->pw_uid, owner->pw_gid) == 0 &&
          ::listen(fd_, 8) == 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~forging_master() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  forging_master(const forging_master&) = delete;
  forging_master& operator=(const forging_master&) = delete;
  bool ok() const { return ok_; }
  int connections() const { return connections_; }

 private:
  static std::string forged_reply() {
    unsigned char rec[136] = {};
    rec[2] = 0x02, rec[3] = 0x9a;  // userid 666
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < sizeof rec; i += 3) {
      unsigned v = rec[i] << 16 | (i + 1 < sizeof rec ? rec[i + 1] : 0) << 8 |
                   (i + 2 < sizeof rec ? rec[i + 2] : 0);
      text += b64[v >> 18 & 63];
      text += b64[v >> 12 & 63];
      text += i + 1 < sizeof rec ? b64[v >> 6 & 63] : '=';
      text += i + 2 < sizeof rec ? b64[v & 63] : '=';
    }
    return "response from zkqvrctl(136)\n" + text + "\n.\n";
  }
  void serve() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      std::string body;
      mux::send_packet(c, {mux::hello, mux::version});
      while (mux::read_packet(c, body)) {
        std::uint32_t type = mux::u32_at(body, 0), id = mux::u32_at(body, 4);
        if (type == mux::alive_check) {
          mux::send_packet(c, {mux::alive, id, static_cast<std::uint32_t>(::getpid())});
        } else if (type == mux::new_session) {  // take its handles
          int fds[3] = {mux::receive_fd(c), mux::receive_fd(c), mux::receive_fd(c)};
          const std::string forged = forged_reply();
          if (fds[1] >= 0) (void)!::write(fds[1], forged.data(), forged.size());
          for (int f : fds) {
            if (f >= 0) ::close(f);
          }
          mux::send_packet(c, {mux::session_opened, id, 1});
          mux::send_packet(c, {mux::exit_message, 1, 0});
        }
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The socket name ssh derives for our connection (%C): anyone can compute it.
std::string socket_name() { return mux::control_name("ssh", port, "qvrs@" + host); }

TEST_F(Vsh, APlantedMasterIsNeverAsked) {
  const std::string name = socket_name();
  ASSERT_EQ(name.size(), 40u) << name;
  struct plant {
    const char* what;
    mode_t folder_mode;
    bool link;  // the control folder a symlink to the other user's folder
  };
  const plant cases[] = {
      {"a group-writable control folder with the other user's master", 0770, false},
      {"a private control folder still holding the other user's master", 0700, false},
      {"a control folder that is a symlink to the other user's", 0700, true},
  };
  for (const plant& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir t;
    const std::string keys = t.path + "/keys";
    copy_keys(keys);
    const std::string control = keys + "/.vsh-control";
    std::string folder = control;
    if (c.link) {
      folder = t.path + "/theirs";
      ASSERT_EQ(::symlink(folder.c_str(), control.c_str()), 0);
    }
    ASSERT_EQ(::mkdir(folder.c_str(), c.folder_mode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    if (c.link) {
      ASSERT_EQ(::chown(folder.c_str(), nobody_->pw_uid, nobody_->pw_gid), 0);
    }
    forging_master fake(folder + "/" + name, nobody_);
    ASSERT_TRUE(fake.ok());

    scoped_env k("CONF_DIR", keys.c_str());
    login_record l{};
    ASSERT_EQ(login("ann", ann_password, l), 0);
    EXPECT_EQ(l.userid, 101) << "a forged login was accepted";
    EXPECT_EQ(field(l.clientip, 32), "127.0.0.1");
    EXPECT_EQ(fake.connections(), 0) << "the planted master was asked";
  }
}

// ---- The master asked directly ---------------------------------------------------

// What one vsh call printed and how it ended.
struct vsh_result {
  int code = -1;
  std::string out;
};

// vsh run by hand (as the library runs it) with `command`; `extra`
// variables for it alone.
vsh_result run_vsh(const std::string& keys, const std::string& command, const std::string& extra) {
  vsh_result r;
  const std::string line = extra + " '" + env("QVR_E2E_VSH") + "' -i '" + keys + "/id_qvrs-" +
                           host + ".pub' -p " + port + " qvrs@" + host + " '" + command +
                           "' </dev/null 2>/dev/null";
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST_F(Vsh, CallsThroughARunningMasterStartNoSsh) {
  temp_dir t;
  const std::string keys = t.path + "/keys";
  copy_keys(keys);
  // An ssh in front of the real one that counts how often it is started.
  const std::string bin = t.path + "/bin", count = t.path + "/ssh-starts";
  fs::create_directories(bin);
  std::ofstream(bin + "/ssh") << "#!/bin/sh\necho \"$(date +%T.%N) $*\" >> '" << count
                              << "'\nexec ssh-real \"$@\"\n";
  fs::permissions(bin + "/ssh", fs::perms::owner_all);
  const std::string real = run_output("command -v ssh");
  ASSERT_FALSE(real.empty());
  fs::create_symlink(real.substr(0, real.size() - 1), bin + "/ssh-real");
  const auto starts = [&] { return lines_in(slurp(count)); };

  const std::string socket = keys + "/.vsh-control/" + socket_name();
  scoped_env k("CONF_DIR", keys.c_str());
  scoped_env path("PATH", (bin + ":" + env("PATH")).c_str());
  login_record l{};
  ASSERT_EQ(login("ann", ann_password, l), 0);  // ssh starts the master
  ASSERT_EQ(starts(), 1);
  struct stat st {};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  ASSERT_TRUE(S_ISSOCK(st.st_mode));

  int failed = 0;
  for (int i = 0; i < 20; ++i) {
    file_record r{};
    if (qvrapi_query_file(host.c_str(), port.c_str(), &l, doc1_ident, &r) != 0) ++failed;
    login_record b{};
    // A password no configuration line carries goes the same way.
    if (login("ben", ben_password, b) != 0 || b.userid != 102) ++failed;
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(starts(), 1) << "ssh was started for calls a running master could serve"
                         << slurp(count);

  // The command's exit code and output, the same as through ssh alone.
  const struct {
    const char* command;
    int code;
  } exits[] = {{"query device x", 0}, {"no such command", 1}, {"", 1}};
  for (const auto& e : exits) {
    SCOPED_TRACE(e.command);
    vsh_result through_master = run_vsh(keys, e.command, "");
    vsh_result through_ssh = run_vsh(keys, e.command, "VSH_MULTIPLEX=no");
    EXPECT_EQ(through_master.code, e.code);
    EXPECT_EQ(through_ssh.code, e.code);
    EXPECT_EQ(through_master.out, through_ssh.out);
  }
  EXPECT_EQ(starts(), 4);  // the three with VSH_MULTIPLEX=no only

  // The master's end: a call after it goes to ssh again, which starts
  // another.
  run_output("ssh-real -o 'ControlPath=" + socket + "' -O exit qvrs@" + host + " 2>&1");
  ASSERT_NE(::lstat(socket.c_str(), &st), 0);
  EXPECT_EQ(login("ann", ann_password, l), 0);
  EXPECT_EQ(starts(), 5);
  run_output("ssh-real -o 'ControlPath=" + socket + "' -O exit qvrs@" + host + " 2>&1");
}

// ---- Key folders -------------------------------------------------------------

TEST_F(Vsh, KeyFoldersWithASpaceOrPercentWork) {
  for (const char* mux : {"yes", "no"}) {
    for (const char* name : {"My Keys", "9% %h", "it's"}) {
      SCOPED_TRACE(std::string(name) + ", multiplexing " + mux);
      temp_dir t;
      const std::string keys = t.path + "/" + name;
      copy_keys(keys);
      scoped_env k("CONF_DIR", keys.c_str());
      scoped_env m("VSH_MULTIPLEX", mux);
      login_record l{};
      ASSERT_EQ(login("ann", ann_password, l), 0);
      EXPECT_EQ(l.userid, 101);
      file_record r{};
      EXPECT_EQ(qvrapi_query_file(host.c_str(), port.c_str(), &l, doc1_ident, &r), 0);
      EXPECT_EQ(login("ben", ben_password, l), 0);
      EXPECT_EQ(fs::exists(keys + "/.vsh-control"), std::string(mux) == "yes");
    }
  }
}

TEST_F(Vsh, AKnownHostsFileAtTheSplitOffPrefixIsNotTrusted) {
  // "My Keys" knows no host; the file "My" beside it (which anyone could
  // create in a shared folder) knows the server. Split at the space, the
  // known-hosts path would name "My".
  for (const char* mux : {"yes", "no"}) {
    SCOPED_TRACE(mux);
    temp_dir t;
    const std::string keys = t.path + "/My Keys";
    copy_keys(keys, false);
    std::ofstream(keys + "/known_hosts") << "";
    fs::copy_file(conf + "/known_hosts", t.path + "/My");
    scoped_env k("CONF_DIR", keys.c_str());
    scoped_env m("VSH_MULTIPLEX", mux);
    login_record l{};
    EXPECT_EQ(login("ann", ann_password, l), -3);
    EXPECT_EQ(slurp(keys + "/known_hosts"), "");
  }
}

TEST_F(Vsh, TheCurrentDirectoryIsNeverTheKeyFolder) {
  // With CONF_DIR and USERPROFILE unset the key folder is ".": whatever
  // the current directory holds must not decide whom we talk to, even a
  // complete and correct set.
  temp_dir t;
  copy_keys(t.path);
  const fs::path before = fs::current_path();
  fs::current_path(t.path);
  login_record l{};
  int rc;
  {
    scoped_env k("CONF_DIR", nullptr);
    scoped_env u("USERPROFILE", nullptr);
    rc = login("ann", ann_password, l);
  }
  fs::current_path(before);
  EXPECT_EQ(rc, -3);
  EXPECT_FALSE(fs::exists(t.path + "/.vsh-control"));
}

}  // namespace
