// vsh, run as its own process, in front of a stand-in ssh. The stand-in
// records its arguments, vsh's command line as others see it, and what the
// configuration file was; then the real ssh parses that configuration
// (ssh -G: the options it would use, no connection), so a quoting or
// escaping fault shows as ssh itself would see it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/mux_master.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace mux = vz::test::mux;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string which_ssh() {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/ssh";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

struct result {
  int code = -1;
  std::string out;
  std::string err;
};

class Vsh : public ::testing::Test {
 protected:
  std::string root;
  std::string bin, rec, tmp, keys;
  std::string real_ssh = which_ssh();

  void SetUp() override {
    if (real_ssh.empty()) GTEST_SKIP() << "no OpenSSH client (openssh-client)";
    std::string t = (fs::temp_directory_path() / "vz-vsh-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    root = t;
    bin = root + "/bin";
    rec = root + "/rec";
    tmp = root + "/tmp";
    keys = root + "/keys";
    for (const auto& d : {bin, rec, tmp, keys}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
    std::ofstream(bin + "/ssh")
        << "#!/bin/sh\n"
           "r="
        << rec
        << "\n"
           "tr '\\0' '\\n' < /proc/$PPID/cmdline > \"$r/vsh.cmdline\"\n"
           "printf '%s\\n' \"$@\" > \"$r/args\"\n"
           "echo \"${VSH_COMMAND+VSH_COMMAND reached ssh}\" > \"$r/env\"\n"
           "f=$2\n"
           "stat -c '%a %F %u' \"$f\" > \"$r/config.stat\"\n"
           "stat -c '%a %u' \"$(dirname \"$f\")\" > \"$r/dir.stat\"\n"
           "'"
        << real_ssh
        << "' -G \"$@\" > \"$r/G\" 2> \"$r/G.err\"\n"
           "if [ -e \"$f\" ]; then echo present; else echo gone; fi > \"$r/after\"\n"
           "[ -z \"$STANDIN_ERR\" ] || printf \"$STANDIN_ERR\" >&2\n"
           "exit ${STANDIN_EXIT:-0}\n";
    fs::permissions(bin + "/ssh", fs::perms::owner_all);
    ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    for (const char* v : {"XDG_RUNTIME_DIR", "VSH_MULTIPLEX", "VSH_KNOWN_HOSTS", "VSH_PERSIST",
                          "STANDIN_ERR", "STANDIN_EXIT", "VSH_COMMAND"}) {
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    if (root.empty()) return;
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
  }

  // A key folder under keys/ with a key pair in it.
  std::string key_dir(const std::string& name, fs::perms mode = fs::perms::owner_all) {
    std::string d = keys + "/" + name;
    fs::create_directories(d);
    fs::permissions(d, mode);
    std::ofstream(d + "/id_qvrs-h") << "k";
    std::ofstream(d + "/id_qvrs-h.pub") << "k";
    return d;
  }

  result vsh(const std::vector<std::string>& args, const std::string& cwd = {},
             const std::string& input = {}) {
    for (const auto& f : fs::directory_iterator(rec)) fs::remove(f.path());
    int out[2], err[2];
    EXPECT_EQ(::pipe(out), 0);
    EXPECT_EQ(::pipe(err), 0);
    std::vector<std::string> a = {VZ_VSH};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (!input.empty()) posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, VZ_VSH, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    result r;
    r.out = drain(out[0]);
    r.err = drain(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  static std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return s;
  }

  bool ssh_ran() const { return fs::exists(rec + "/args"); }

  // ssh -G's view: keyword -> values, in order.
  std::multimap<std::string, std::string> options() const {
    std::multimap<std::string, std::string> m;
    for (const auto& l : lines(slurp(rec + "/G"))) {
      auto sp = l.find(' ');
      if (sp != std::string::npos) m.emplace(l.substr(0, sp), l.substr(sp + 1));
    }
    return m;
  }
  std::string option(const std::string& k) const {
    auto m = options();
    auto it = m.find(k);
    return it == m.end() ? std::string("<unset>") : it->second;
  }
};

std::string doubled_percent(const std::string& s) {
  std::string o;
  for (char c : s) o += c == '%' ? std::string("%%") : std::string(1, c);
  return o;
}

TEST_F(Vsh, KeyFolderPathsReachSshWhole) {
  // A space split the known-hosts path; % was expanded; quotes and
  // backslashes are the configuration reader's escapes.
  for (std::string name : {"plain", "My Keys", "50% off %h", "it's", "a\"quote", "back\\slash"}) {
    SCOPED_TRACE(name);
    const std::string d = key_dir(name);
    result r = vsh({"-i", d + "/id_qvrs-h.pub", "-p", "2222", "qvrs@h", "q"});
    ASSERT_EQ(r.code, 0) << r.err << slurp(rec + "/G.err");
    EXPECT_EQ(r.err, "");
    // IdentityFile is expanded only when the key is loaded, after -G.
    EXPECT_EQ(option("identityfile"), doubled_percent(d + "/id_qvrs-h"));
    EXPECT_EQ(option("userknownhostsfile"), d + "/known_hosts");
    EXPECT_EQ(options().count("userknownhostsfile"), 1u);
    EXPECT_EQ(option("globalknownhostsfile"), "none");
    EXPECT_EQ(option("port"), "2222");
    EXPECT_EQ(option("stricthostkeychecking"), "true");
    EXPECT_EQ(option("identitiesonly"), "yes");
    EXPECT_EQ(option("batchmode"), "yes");
    EXPECT_EQ(option("controlmaster"), "auto");
    const std::string cp = option("controlpath");
    EXPECT_EQ(cp.substr(0, cp.size() - 40), d + "/.vsh-control/") << cp;
    EXPECT_EQ(option("controlpersist"), "60");
  }
}

TEST_F(Vsh, UntrustworthyKeyFoldersAreRefused) {
  const std::string open_dir = key_dir("open", fs::perms::all);
  const std::string group_dir = key_dir("group", fs::perms::owner_all | fs::perms::group_all);
  const std::string brace = key_dir("x${HOME}");
  key_dir("here");
  struct refusal {
    std::string key, cwd, reason;
  };
  const std::vector<refusal> cases = {
      {"./id_qvrs-h.pub", keys + "/here", "is relative"},  // CONF_DIR unset: "."
      {"id_qvrs-h.pub", keys + "/here", "is relative"},
      {"here/id_qvrs-h.pub", keys, "is relative"},
      {open_dir + "/id_qvrs-h.pub", "", "writable by others (mode 0777)"},
      {group_dir + "/id_qvrs-h.pub", "", "writable by others (mode 0770)"},
      {brace + "/id_qvrs-h.pub", "", "would expand"},
      {keys + "/missing/id_qvrs-h.pub", "", "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    result r = vsh({"-i", c.key, "-p", "2222", "qvrs@h", "login ann secret"}, c.cwd);
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("vsh: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_FALSE(ssh_ran());
  }
}

TEST_F(Vsh, CommandReachesSshOnlyThroughThePrivateConfiguration) {
  const std::string d = key_dir("k");
  const std::vector<std::string> commands = {
      "tok code query config",
      "login ann 100%sure %h %%",
      "tok code query localfile \"/my docs/a b.txt\"",
      "tok code query localfile \"C:\\dir\\\\\"",
      "a #comment 'open",
      "x  two  spaces",
  };
  // As the library gives it (in VSH_COMMAND) and as someone would by hand
  // (the last argument).
  for (const bool in_env : {true, false}) {
    for (const auto& cmd : commands) {
      SCOPED_TRACE(cmd + (in_env ? " (VSH_COMMAND)" : " (argument)"));
      std::vector<std::string> call = {"-i", d + "/id_qvrs-h.pub", "-p", "22", "qvrs@h"};
      if (in_env) {
        ::setenv("VSH_COMMAND", cmd.c_str(), 1);
      } else {
        call.push_back(cmd);
      }
      result r = vsh(call);
      ::unsetenv("VSH_COMMAND");
      ASSERT_EQ(r.code, 0) << r.err << slurp(rec + "/G.err");
      EXPECT_EQ(option("remotecommand"), cmd);
      EXPECT_EQ(slurp(rec + "/env"), "\n") << "ssh got the command in its environment";
      // Neither vsh's command line as others read it nor ssh's holds it.
      const std::string seen = slurp(rec + "/vsh.cmdline");
      EXPECT_EQ(lines(seen).front(), VZ_VSH);
      EXPECT_EQ(seen.find("ann"), std::string::npos) << seen;
      EXPECT_EQ(seen.find("tok"), std::string::npos) << seen;
      EXPECT_EQ(seen.find("id_qvrs"), std::string::npos) << seen;
      const std::vector<std::string> args = lines(slurp(rec + "/args"));
      ASSERT_EQ(args.size(), 4u);
      EXPECT_EQ(args[0], "-F");
      EXPECT_EQ(args[2], "--");
      EXPECT_EQ(args[3], "qvrs@h");
      // A FIFO, 0600 in a 0700 folder of ours, gone once ssh had opened it.
      EXPECT_EQ(slurp(rec + "/config.stat"), "600 fifo " + std::to_string(::geteuid()) + "\n");
      EXPECT_EQ(slurp(rec + "/dir.stat"), "700 " + std::to_string(::geteuid()) + "\n");
      EXPECT_EQ(slurp(rec + "/after"), "gone\n");
      EXPECT_TRUE(fs::is_empty(tmp));
    }
  }
}

TEST_F(Vsh, CommandsNoConfigurationLineCarriesGoToAPrivateMaster) {
  // ssh's configuration reader rejects a quote left open and trims
  // spaces: these go to a master of the call's own, over the multiplexing
  // protocol. The stand-in starts no master, so the session fails; what
  // shows is that ssh was asked for a bare master and never saw the
  // command.
  const std::string d = key_dir("k");
  for (const std::string cmd :
       {"login ben b3n's pass", "q \"C:\\dir\\\"", "ends in a space ", ""}) {
    SCOPED_TRACE(cmd);
    result r = vsh({"-i", d + "/id_qvrs-h.pub", "-p", "22", "qvrs@h", cmd});
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(r.err, "vsh: the connection master did not answer\n");
    const std::vector<std::string> args = lines(slurp(rec + "/args"));
    EXPECT_EQ(args, (std::vector<std::string>{"-F", args.empty() ? "" : args[1], "-f", "-N", "--",
                                              "qvrs@h"}));
    EXPECT_EQ(option("remotecommand"), "<unset>");
    EXPECT_EQ(option("controlmaster"), "true");
    const std::string cp = option("controlpath");
    EXPECT_EQ(cp.substr(0, tmp.size() + 5), tmp + "/vsh-") << cp;
    EXPECT_EQ(slurp(rec + "/vsh.cmdline").find("b3n"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(tmp));
  }
}

TEST_F(Vsh, ControlFolderOnlyWhenPrivate) {
  struct folder_case {
    std::string name;
    void (*prepare)(const std::string& control);
    std::string reason;  // empty: shared connections are used
  };
  const std::vector<folder_case> cases = {
      {"new", [](const std::string&) {}, ""},
      {"g+w", [](const std::string& c) { ::mkdir(c.c_str(), 0770), ::chmod(c.c_str(), 0770); },
       "its mode is 0770, not 0700"},
      {"g+r", [](const std::string& c) { ::mkdir(c.c_str(), 0750), ::chmod(c.c_str(), 0750); },
       "its mode is 0750, not 0700"},
      {"link",
       [](const std::string& c) {
         ::mkdir((c + "-real").c_str(), 0700);
         (void)::symlink((c + "-real").c_str(), c.c_str());
       },
       "it is a symbolic link"},
      {"file", [](const std::string& c) { std::ofstream(c) << "x"; }, "it is not a folder"},
  };
  // Short names: a control path beyond the socket name limit goes without
  // sharing anyway.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = key_dir(c.name);
    const std::string control = d + "/.vsh-control";
    c.prepare(control);
    result r = vsh({"-i", d + "/id_qvrs-h.pub", "-p", "22", "qvrs@h", "q"});
    EXPECT_EQ(r.code, 0) << r.err;
    if (c.reason.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(option("controlmaster"), "auto");
      struct stat st {};
      ASSERT_EQ(::lstat(control.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    } else {
      EXPECT_EQ(r.err, "vsh: not sharing connections: the control folder \"" + control +
                           "\": " + c.reason + "\n");
      EXPECT_EQ(option("controlmaster"), "false");
      EXPECT_EQ(option("controlpath"), "<unset>");
    }
  }

  // Off on request, without a word.
  ::setenv("VSH_MULTIPLEX", "no", 1);
  const std::string d = key_dir("off");
  result r = vsh({"-i", d + "/id_qvrs-h.pub", "-p", "22", "qvrs@h", "q"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(option("controlmaster"), "false");
  EXPECT_FALSE(fs::exists(d + "/.vsh-control"));
}

TEST_F(Vsh, ControlFolderHoldingAnotherUsersSocketIsNotUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a socket to another user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string d = key_dir("planted");
  const std::string control = d + "/.vsh-control";
  ASSERT_EQ(::mkdir(control.c_str(), 0700), 0);
  const std::string sock = control + "/0123456789abcdef0123456789abcdef01234567";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::chown(sock.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  result r = vsh({"-i", d + "/id_qvrs-h.pub", "-p", "22", "qvrs@h", "q"});
  ::close(fd);
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(
      r.err.find("\"0123456789abcdef0123456789abcdef01234567\" in it belongs to another user"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(option("controlmaster"), "false");
}

TEST_F(Vsh, FailureEndsWithOneLineOfItsReason) {
  const std::string d = key_dir("k");
  struct outcome {
    const char* err;
    const char* exit;
    int code;
    std::string shown;
  };
  const std::vector<outcome> cases = {
      {"banner\\nqvrs@h: Permission denied (publickey).\\n", "255", 255,
       "banner\nvsh: qvrs@h: Permission denied (publickey).\n"},
      {"Host key verification failed.", "255", 255, "vsh: Host key verification failed.\n"},
      {"", "3", 3, "vsh: ssh ended with code 3 and said nothing\n"},
      {"a warning\\n", "0", 0, "a warning\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    ::setenv("STANDIN_ERR", c.err, 1);
    ::setenv("STANDIN_EXIT", c.exit, 1);
    result r = vsh({"-i", d + "/id_qvrs-h.pub", "-p", "22", "qvrs@h", "q"});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.shown);
  }
}

TEST_F(Vsh, OtherArgumentsAreRefused) {
  const std::string d = key_dir("k");
  const std::string k = d + "/id_qvrs-h.pub";
  const std::vector<std::vector<std::string>> usage = {
      {},
      {"-i", k, "-p", "22", "qvrs@h"},
      {"-p", "22", "-i", k, "qvrs@h", "q"},
      {"-i", k, "-p", "22", "qvrs@h", "q", "extra"}};
  for (const auto& args : usage) {
    result r = vsh(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "vsh: usage: vsh -i KEYFILE -p PORT USER@HOST COMMAND\n");
  }
  // A command in VSH_COMMAND and another as an argument: which one was
  // meant is anyone's guess.
  ::setenv("VSH_COMMAND", "q", 1);
  for (const auto& args :
       {usage[2], usage[3], std::vector<std::string>{"-i", k, "-p", "22", "qvrs@h", "q"}}) {
    result r = vsh(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "vsh: usage: vsh -i KEYFILE -p PORT USER@HOST COMMAND\n");
    EXPECT_FALSE(ssh_ran());
  }
  ::unsetenv("VSH_COMMAND");
  // What would become configuration lines of its own.
  for (const auto& [port, dest] : std::vector<std::pair<std::string, std::string>>{
           {"22\nProxyCommand x", "qvrs@h"}, {"022x", "qvrs@h"}, {"22", "-oProxyCommand=x"}}) {
    result r = vsh({"-i", k, "-p", port, dest, "q"});
    EXPECT_EQ(r.code, 255);
    EXPECT_EQ(lines(r.err).size(), 1u);
    EXPECT_FALSE(ssh_ran());
  }
  ::setenv("VSH_PERSIST", "60\nProxyCommand x", 1);
  EXPECT_EQ(vsh({"-i", k, "-p", "22", "qvrs@h", "q"}).code, 255);
  ::unsetenv("VSH_PERSIST");
  ::setenv("VSH_KNOWN_HOSTS", "relative/known_hosts", 1);
  EXPECT_EQ(vsh({"-i", k, "-p", "22", "qvrs@h", "q"}).code, 255);
  ::setenv("VSH_KNOWN_HOSTS", (root + "/other hosts").c_str(), 1);
  EXPECT_EQ(vsh({"-i", k, "-p", "22", "qvrs@h", "q"}).code, 0);
  EXPECT_EQ(option("userknownhostsfile"), root + "/other hosts");
}

// ---- A running connection master, asked directly -------------------------------

// The socket name the real ssh at `ssh` gives the connection to qvrs@h
// port 22 (%C).
std::string socket_name(const std::string& ssh) { return mux::control_name(ssh, "22", "qvrs@h"); }

// A child process listening at `path` as a connection master does, as
// `as` (its listener's credentials are what vsh checks) or as we are. It
// serves every connection that comes as `script` says, until told to stop,
// then reports one line per connection: the command it was given, or
// "nothing" when the client sent nothing.
class scripted_master {
 public:
  enum script {
    nonsense,      // greets with what no master says
    refuses,       // greets, then refuses the session
    runs,          // runs the session: stdin echoed on stdout, exit 7
    drops_opened,  // says the session opened, then hangs up
  };
  scripted_master(const std::string& path, script what, const passwd* as = nullptr) {
    int stop[2], report[2];
    if (::pipe(stop) != 0 || ::pipe(report) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(stop[1]);
      ::close(report[0]);
      int l = mux::bind_socket(path);
      if (l < 0) ::_exit(3);
      // The socket file stays ours; the listener becomes the other user's.
      if (as != nullptr && (::setgroups(0, nullptr) != 0 || ::setgid(as->pw_gid) != 0 ||
                            ::setuid(as->pw_uid) != 0)) {
        ::_exit(4);
      }
      if (::listen(l, 8) != 0) ::_exit(5);
      (void)!::write(report[1], "ready\n", 6);
      for (;;) {
        pollfd p[2] = {{l, POLLIN, 0}, {stop[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) ::_exit(6);
        // A connection already made is served before the stop is heeded.
        if ((p[0].revents & POLLIN) == 0) break;
        int c = ::accept(l, nullptr, nullptr);
        if (c < 0) ::_exit(7);
        const std::string seen = serve(c, what) + "\n";
        (void)!::write(report[1], seen.data(), seen.size());
        ::close(c);
      }
      ::_exit(0);
    }
    ::close(stop[0]);
    ::close(report[1]);
    stop_ = stop[1];
    report_ = report[0];
    std::string line;
    char ch;
    while (::read(report_, &ch, 1) == 1 && ch != '\n') line += ch;
    ready_ = line == "ready";
  }
  ~scripted_master() { (void)finish(); }
  scripted_master(const scripted_master&) = delete;
  scripted_master& operator=(const scripted_master&) = delete;

  bool ready() const { return ready_; }
  // What every connection brought, one line each; stops the master.
  std::vector<std::string> finish() {
    if (pid_ <= 0) return {};
    ::close(stop_);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(report_, buf, sizeof buf)) > 0)
      text.append(buf, static_cast<std::size_t>(n));
    ::close(report_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return lines(text);
  }

 private:
  static std::string serve(int c, script what) {
    std::string body;
    if (!mux::read_packet(c, body)) return "nothing";
    std::string hello;
    if (what == nonsense) {
      hello = "SSH-2.0-not a master";
    } else {
      mux::put_u32(hello, mux::hello);
      mux::put_u32(hello, mux::version);
    }
    if (!mux::send_packet(c, hello) || !mux::read_packet(c, body)) return "hello only";
    // new session: type, id, reserved, 5 numbers, terminal type, command
    std::size_t at = 8;
    (void)mux::get_string(body, at);
    at += 20;
    (void)mux::get_string(body, at);
    const std::string command = mux::get_string(body, at);
    int fds[3] = {mux::receive_fd(c), mux::receive_fd(c), mux::receive_fd(c)};
    if (what == refuses) {
      std::string reply;
      mux::put_u32(reply, mux::failure);
      mux::put_u32(reply, 1);
      mux::put_string(reply, "nope");
      mux::send_packet(c, reply);
    } else {
      mux::send_packet(c, {mux::session_opened, 1, 1});
    }
    if (what == runs && fds[0] >= 0 && fds[1] >= 0) {
      std::string in = "ran with ";
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) in.append(buf, static_cast<std::size_t>(n));
      (void)!::write(fds[1], in.data(), in.size());
      mux::send_packet(c, {mux::exit_message, 1, 7});
    }
    for (int f : fds) {
      if (f >= 0) ::close(f);
    }
    return command;
  }
  pid_t pid_ = -1;
  int stop_ = -1;
  int report_ = -1;
  bool ready_ = false;
};

TEST_F(Vsh, ARunningMasterIsAskedForTheSessionWithoutSsh) {
  const std::string name = socket_name(real_ssh);
  ASSERT_EQ(name.size(), 40u);
  const std::string input = root + "/stdin";
  std::ofstream(input) << "line one\nline two\n";
  struct master_case {
    scripted_master::script script;
    int code;
    bool ssh_runs;  // the call went to ssh after all
    std::string out, err;
  };
  const std::vector<master_case> cases = {
      {scripted_master::runs, 7, false, "ran with line one\nline two\n", ""},
      {scripted_master::nonsense, 0, true, "", ""},
      {scripted_master::refuses, 0, true, "", ""},
      {scripted_master::drops_opened, 255, false, "",
       "vsh: the connection to the server ended without an exit status\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("script " + std::to_string(c.script));
    const std::string d = key_dir("m" + std::to_string(c.script));
    ASSERT_EQ(::mkdir((d + "/.vsh-control").c_str(), 0700), 0);
    scripted_master master(d + "/.vsh-control/" + name, c.script);
    ASSERT_TRUE(master.ready());
    // One a configuration line carries, one only the protocol does (which
    // ssh, asked for a master of the call's own, hands back to vsh: the
    // stand-in starts none).
    const std::string cmds[2] = {"tok code query config", "login ben b3n's pass"};
    for (const std::string& cmd : cmds) {
      SCOPED_TRACE(cmd);
      result r = vsh({"-i", d + "/id_qvrs-h.pub", "-p", "22", "qvrs@h", cmd}, {}, input);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(ssh_ran(), c.ssh_runs);
      if (!c.ssh_runs) {
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
      } else if (cmd == cmds[0]) {
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(option("remotecommand"), cmd);
        // A master that said no would say no to ssh as well.
        EXPECT_EQ(option("controlmaster"), c.script == scripted_master::refuses ? "false" : "auto");
      } else {
        EXPECT_EQ(r.err, "vsh: the connection master did not answer\n");
        EXPECT_EQ(option("controlmaster"), "true");
      }
    }
    const std::vector<std::string> seen = master.finish();
    const std::vector<std::string> want =
        c.script == scripted_master::nonsense
            ? std::vector<std::string>{"hello only", "hello only"}
            : std::vector<std::string>{"tok code query config", "login ben b3n's pass"};
    EXPECT_EQ(seen, want);
    EXPECT_TRUE(fs::is_empty(tmp));
  }
}

TEST_F(Vsh, AMasterListeningAsAnotherUserIsToldNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "listening as another user needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string name = socket_name(real_ssh);
  ASSERT_EQ(name.size(), 40u);
  const std::string d = key_dir("theirs");
  ASSERT_EQ(::mkdir((d + "/.vsh-control").c_str(), 0700), 0);
  // The socket file is ours (the folder holds nothing of anyone else's),
  // the process behind it is not.
  scripted_master master(d + "/.vsh-control/" + name, scripted_master::runs, nobody);
  ASSERT_TRUE(master.ready());
  struct stat st {};
  ASSERT_EQ(::lstat((d + "/.vsh-control/" + name).c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, ::geteuid());
  result r = vsh({"-i", d + "/id_qvrs-h.pub", "-p", "22", "qvrs@h", "tok code query config"});
  EXPECT_EQ(r.code, 255);
  EXPECT_EQ(r.err, "vsh: the connection master \"" + d + "/.vsh-control/" + name +
                       "\" is run by another user (uid " + std::to_string(nobody->pw_uid) + ")\n");
  EXPECT_FALSE(ssh_ran()) << "ssh would have used that master";
  EXPECT_EQ(master.finish(), std::vector<std::string>{"nothing"});
}

}  // namespace
