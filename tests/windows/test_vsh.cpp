// vsh.exe runs the OpenSSH client with a private configuration that
// carries the command: tried against a stand-in ssh.exe that records the
// arguments it was given and the configuration it read.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_vsh.hpp"
#include "windows/win_run.hpp"

namespace vz::test {
namespace {

std::string system_ssh() {
  char sys[MAX_PATH];
  UINT n = GetSystemDirectoryA(sys, sizeof sys);
  // On failure n is 0, and for a short buffer it is the size needed, which exceeds sizeof sys.
  // Both cases leave the folder part empty, so no unfilled buffer is read.
  return std::string(sys, n < sizeof sys ? n : 0) + "\\OpenSSH\\ssh.exe";
}

// A stand-in placed as the system's OpenSSH client (in Wine's prefix),
// removed again on every path. The tests of this program run one at a time
// (a CTest resource lock), since the others must not find it.
class system_stand_in {
 public:
  system_stand_in() {
    std::filesystem::create_directories(std::filesystem::path(system_ssh()).parent_path());
    copy_file(exe_dir() + "argv_echo.exe", system_ssh());
  }
  ~system_stand_in() {
    // The error_code overload is used because an exception leaving a destructor would end the
    // program. Only the file goes; the OpenSSH folder stays.
    std::error_code ec;
    std::filesystem::remove(system_ssh(), ec);
  }
  // A copy would remove the file when destroyed, while the first object still relied on it.
  system_stand_in(const system_stand_in&) = delete;
  system_stand_in& operator=(const system_stand_in&) = delete;
};

class Vsh : public ::testing::Test {
 protected:
  temp_dir t;
  std::string bin = t.path() + "\\bin";
  std::string log = t.file("ssh-args");
  std::string config_copy = t.file("ssh-config");
  std::string key = t.file("id_qvrs-srv.pub");
  scoped_env path{"PATH", (bin + ";" + exe_dir()).c_str()};
  scoped_env argv_log{"ARGV_ECHO_LOG", log.c_str()};
  scoped_env argv_config{"ARGV_ECHO_CONFIG", config_copy.c_str()};
  scoped_env known{"VSH_KNOWN_HOSTS", nullptr};
  scoped_env exit_code{"ARGV_ECHO_EXIT", nullptr};
  scoped_env err{"ARGV_ECHO_ERR", nullptr};

  void SetUp() override {
    // Skipping also protects a real client: system_stand_in would overwrite it and then delete it.
    if (file_exists(system_ssh())) {
      GTEST_SKIP() << "a system OpenSSH client is installed (" << system_ssh()
                   << "): vsh.exe would run it instead of the stand-in";
    }
    ASSERT_TRUE(make_dirs(bin));
    copy_file(exe_dir() + "argv_echo.exe", bin + "\\ssh.exe");
  }

  // True only if a folder was newly created, which holds for bin in a fresh temporary folder.
  static bool make_dirs(const std::string& p) { return std::filesystem::create_directories(p); }

  run_result vsh(const std::vector<std::string>& args) {
    // Records of an earlier call are removed first, so that a log found afterwards proves that
    // this call reached ssh. A file that is not there is no error.
    std::filesystem::remove(log);
    std::filesystem::remove(config_copy);
    std::vector<std::string> argv = {exe_dir() + "vsh.exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  // What ssh.exe was given, argv[0] first.
  std::vector<std::string> ssh_argv() { return split_nul(read_file(log)); }

  // The configuration ssh.exe read, line by line.
  std::vector<std::string> config() {
    std::vector<std::string> lines;
    std::string text = read_file(config_copy), line;
    for (char c : text) {
      if (c == '\n') {
        // A line counts only once its newline is seen; text after the last newline is not
        // returned.
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return lines;
  }
  bool has_line(const std::string& l) {
    for (const auto& x : config()) {
      if (x == l) return true;
    }
    return false;
  }

  // A path as one quoted word of the configuration.
  static std::string quoted(const std::string& p) {
    std::string out = "\"";
    for (char c : p) {
      // Backslashes and quotes are escaped for the quoted word, and percent signs doubled because
      // ssh expands % tokens in paths. C:\a%b becomes "C:\\a%%b", quotes included.
      if (c == '\\' || c == '"') out += '\\';
      if (c == '%') out += '%';
      out += c;
    }
    return out + "\"";
  }
};

TEST_F(Vsh, CommandReachesSshOnlyThroughThePrivateConfiguration) {
  const char* const commands[] = {
      "tok code query config",
      "tok code query localfile \"C:\\My Documents\\a b.txt\"",
      "login ann 100%sure",
      "\\\\server\\share\\x y",
  };
  // As the library gives it (in VSH_COMMAND) and as someone would by hand
  // (the last argument).
  for (const bool in_env : {true, false}) {
    for (const char* command : commands) {
      SCOPED_TRACE(std::string(command) + (in_env ? " (VSH_COMMAND)" : " (argument)"));
      std::vector<std::string> call = {"-i", key, "-p", "2222", "qvrs@srv"};
      if (!in_env) call.push_back(command);
      // In the argument case the variable gets no value, so the command has just one way in.
      scoped_env given{"VSH_COMMAND", in_env ? command : nullptr};
      run_result r = vsh(call);
      EXPECT_EQ(r.exit_code, 0) << r.output;
      std::vector<std::string> got = ssh_argv();
      // Program, -F, the configuration's path, -- and the destination: with exactly five there is
      // no room for the command, which would show in the process's argument list.
      ASSERT_EQ(got.size(), 5u);
      EXPECT_EQ(got[0], bin + "\\ssh.exe");
      EXPECT_EQ(got[1], "-F");
      EXPECT_EQ(got[3], "--");
      EXPECT_EQ(got[4], "qvrs@srv");
      std::string escaped;
      // Here only the percent sign changes: 100%sure is written 100%%sure, while quotes and
      // backslashes stay as they are, unlike in quoted().
      for (const char* c = command; *c; ++c)
        escaped += *c == '%' ? std::string("%%") : std::string(1, *c);
      EXPECT_TRUE(has_line("RemoteCommand " + escaped)) << read_file(config_copy);
      EXPECT_TRUE(has_line("IdentityFile " + quoted(key)));
      // With VSH_KNOWN_HOSTS unset, the file is expected in the key's folder.
      EXPECT_TRUE(has_line("UserKnownHostsFile " + quoted(t.path() + "\\known_hosts")));
      EXPECT_TRUE(has_line("StrictHostKeyChecking yes"));
      EXPECT_TRUE(has_line("GlobalKnownHostsFile none"));
      EXPECT_TRUE(has_line("IdentitiesOnly yes"));
      EXPECT_TRUE(has_line("BatchMode yes"));
      EXPECT_TRUE(has_line("Port 2222"));
      // No multiplexing in OpenSSH for Windows.
      EXPECT_TRUE(has_line("ControlMaster no"));
      EXPECT_TRUE(has_line("ControlPath none"));
      // The configuration and its folder are gone.
      EXPECT_FALSE(file_exists(got[2]));
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(got[2]).parent_path()));
    }
  }
}

TEST_F(Vsh, CommandsNoConfigurationLineCarriesGoOnTheCommandLine) {
  // An apostrophe, a backslash before the closing quote, a trailing space and an empty command:
  // each must arrive unchanged as a sixth argument, with no RemoteCommand line.
  for (const char* command : {"login ben b3n's pass", "q \"C:\\dir\\\"", "ends in a space ", ""}) {
    SCOPED_TRACE(command);
    run_result r = vsh({"-i", key, "-p", "2222", "qvrs@srv", command});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    std::vector<std::string> got = ssh_argv();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[5], command);
    // Searching backwards from position 0 can match only at the start, so this means "does not
    // begin with".
    for (const auto& l : config()) EXPECT_NE(l.rfind("RemoteCommand", 0), 0u) << l;
  }
}

TEST_F(Vsh, PrivateKeyBesideThePublicOneIsUsed) {
  run_result r = vsh({"-i", key, "-p", "2222", "qvrs@srv", "q"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(has_line("IdentityFile " + quoted(key)));  // no private key: as given

  // The private key's name is the given one without .pub; its mere presence changes the
  // IdentityFile line.
  write_file(t.file("id_qvrs-srv"), "key");
  r = vsh({"-i", key, "-p", "2222", "qvrs@srv", "q"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(has_line("IdentityFile " + quoted(t.file("id_qvrs-srv"))));
}

TEST_F(Vsh, KnownHostsFileFromTheEnvironment) {
  scoped_env k("VSH_KNOWN_HOSTS", "C:\\keys\\known hosts");
  run_result r = vsh({"-i", key, "-p", "2222", "qvrs@srv", "q"});
  EXPECT_EQ(r.exit_code, 0);
  // Without the C++ escapes, the line holds doubled backslashes, and the quotes keep the space
  // inside one word.
  EXPECT_TRUE(has_line("UserKnownHostsFile \"C:\\\\keys\\\\known hosts\""));

  scoped_env rel("VSH_KNOWN_HOSTS", "keys\\known_hosts");
  r = vsh({"-i", key, "-p", "2222", "qvrs@srv", "q"});
  // A relative path is refused before ssh starts, hence the missing log.
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_FALSE(file_exists(log));
}

TEST_F(Vsh, RelativeKeyFolderIsRefused) {
  // With CONF_DIR and USERPROFILE unset the library names ".\id_qvrs-...".
  for (const char* k : {".\\id_qvrs-srv.pub", "id_qvrs-srv.pub", "keys\\id_qvrs-srv.pub"}) {
    SCOPED_TRACE(k);
    run_result r = vsh({"-i", k, "-p", "2222", "qvrs@srv", "login ann secret"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.output.rfind("vsh: ", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("is relative"), std::string::npos) << r.output;
    EXPECT_FALSE(file_exists(log));  // ssh never ran
  }
}

TEST_F(Vsh, ExitCodeAndOutputPassThrough) {
  scoped_env code("ARGV_ECHO_EXIT", "7");
  scoped_env e("ARGV_ECHO_ERR", "banner\nPermission denied (publickey).\n");
  // run() merges the two output streams, so both are looked for in r.output.
  run_result r = vsh({"-i", key, "-p", "2222", "qvrs@srv", "q"});
  EXPECT_EQ(r.exit_code, 7);
  // ssh.exe's own standard output (its split arguments); its error text,
  // the last line as vsh's reason.
  EXPECT_NE(r.output.find(std::string("qvrs@srv\0", 9)), std::string::npos);
  EXPECT_NE(r.output.find("banner\nvsh: Permission denied (publickey).\n"), std::string::npos)
      << r.output;
}

TEST_F(Vsh, SystemOpenSshComesBeforePath) {
  // bin\ssh.exe is still first on PATH, so the recorded argv[0] shows which of the two was chosen.
  system_stand_in system;
  run_result r = vsh({"-i", key, "-p", "2222", "qvrs@srv", "q"});
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> got = ssh_argv();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), system_ssh());
}

TEST_F(Vsh, RefusesOtherArgumentsAndAMissingSsh) {
  // In turn: nothing at all, no command, options in the wrong order, and one argument too many.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"-i", key, "-p", "2222", "qvrs@srv"},
      {"-p", "2222", "-i", key, "qvrs@srv", "q"},
      {"-i", key, "-p", "2222", "qvrs@srv", "q", "extra"},
  };
  for (const auto& args : bad) {
    run_result r = vsh(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.output.find("vsh: usage: vsh"), std::string::npos);
  }
  EXPECT_FALSE(file_exists(log));  // ssh never ran

  std::filesystem::remove(bin + "\\ssh.exe");
  // PATH is cut down to the folder just emptied, so that the search has nowhere left to succeed.
  scoped_env p("PATH", bin.c_str());
  run_result r = vsh({"-i", key, "-p", "2222", "qvrs@srv", "q"});
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_NE(r.output.find("ssh.exe not found"), std::string::npos);
}

}  // namespace
}  // namespace vz::test
