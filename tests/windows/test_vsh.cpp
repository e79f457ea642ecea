// vsh.exe runs the OpenSSH client with the contract of tools/vsh: tried
// against a stand-in ssh.exe that records the arguments it was given.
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
    std::error_code ec;
    std::filesystem::remove(system_ssh(), ec);
  }
  system_stand_in(const system_stand_in&) = delete;
  system_stand_in& operator=(const system_stand_in&) = delete;
};

class Vsh : public ::testing::Test {
 protected:
  temp_dir t;
  std::string bin = t.path() + "\\bin";
  std::string log = t.file("ssh-args");
  scoped_env path{"PATH", (bin + ";" + exe_dir()).c_str()};
  scoped_env argv_log{"ARGV_ECHO_LOG", log.c_str()};
  scoped_env known{"VSH_KNOWN_HOSTS", nullptr};
  scoped_env exit_code{"ARGV_ECHO_EXIT", nullptr};
  scoped_env err{"ARGV_ECHO_ERR", nullptr};

  void SetUp() override {
    if (file_exists(system_ssh())) {
      GTEST_SKIP() << "a system OpenSSH client is installed (" << system_ssh()
                   << "): vsh.exe would run it instead of the stand-in";
    }
    ASSERT_TRUE(make_dirs(bin));
    copy_file(exe_dir() + "argv_echo.exe", bin + "\\ssh.exe");
  }

  static bool make_dirs(const std::string& p) { return std::filesystem::create_directories(p); }

  run_result vsh(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {exe_dir() + "vsh.exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  // What ssh.exe was given, argv[0] first.
  std::vector<std::string> ssh_argv() { return split_nul(read_file(log)); }

  static std::vector<std::string> expected(const std::string& key, const std::string& command,
                                           const std::vector<std::string>& extra = {}) {
    std::vector<std::string> a = {"-i", key,
                                  "-p", "2222",
                                  "-o", "BatchMode=yes",
                                  "-o", "StrictHostKeyChecking=yes",
                                  "-o", "IdentitiesOnly=yes",
                                  "-o", "ConnectTimeout=30"};
    a.insert(a.end(), extra.begin(), extra.end());
    a.insert(a.end(), {"--", "qvrs@srv", command});
    return a;
  }
};

TEST_F(Vsh, CommandReachesSshAsOneArgument) {
  const std::string key = t.file("id_qvrs-srv.pub");
  const char* const commands[] = {
      "tok code query config",
      "tok code query localfile \"C:\\My Documents\\a b.txt\"",
      "query localfile \"C:\\dir with space\\\\\"",
      "ends in a backslash\\",
      "\\\\server\\share\\x y",
      "a\\\\\"b\" \"\"",
      "",
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    run_result r = vsh({"-i", key, "-p", "2222", "qvrs@srv", command});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    std::vector<std::string> got = ssh_argv();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), bin + "\\ssh.exe");
    got.erase(got.begin());
    EXPECT_EQ(got, expected(key, command));
  }
}

TEST_F(Vsh, PrivateKeyBesideThePublicOneIsUsed) {
  const std::string pub = t.file("id_qvrs-srv.pub");
  run_result r = vsh({"-i", pub, "-p", "2222", "qvrs@srv", "q"});
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> got = ssh_argv();
  ASSERT_GT(got.size(), 2u);
  EXPECT_EQ(got[2], pub);  // no private key: the name is passed as given

  write_file(t.file("id_qvrs-srv"), "key");
  r = vsh({"-i", pub, "-p", "2222", "qvrs@srv", "q"});
  EXPECT_EQ(r.exit_code, 0);
  got = ssh_argv();
  ASSERT_GT(got.size(), 2u);
  EXPECT_EQ(got[2], t.file("id_qvrs-srv"));
}

TEST_F(Vsh, KnownHostsFileFromTheEnvironment) {
  scoped_env k("VSH_KNOWN_HOSTS", "C:\\keys\\known hosts");
  run_result r = vsh({"-i", "k.pub", "-p", "2222", "qvrs@srv", "q"});
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> got = ssh_argv();
  ASSERT_FALSE(got.empty());
  got.erase(got.begin());
  EXPECT_EQ(got, expected("k.pub", "q", {"-o", "UserKnownHostsFile=C:\\keys\\known hosts"}));
}

TEST_F(Vsh, ExitCodeAndOutputPassThrough) {
  scoped_env code("ARGV_ECHO_EXIT", "7");
  scoped_env e("ARGV_ECHO_ERR", "Permission denied (publickey).\n");
  run_result r = vsh({"-i", "k.pub", "-p", "2222", "qvrs@srv", "q"});
  EXPECT_EQ(r.exit_code, 7);
  // ssh.exe's own standard output (its split arguments) and its error text.
  EXPECT_NE(r.output.find(std::string("qvrs@srv\0q\0", 11)), std::string::npos);
  EXPECT_NE(r.output.find("Permission denied (publickey).\n"), std::string::npos);
}

TEST_F(Vsh, SystemOpenSshComesBeforePath) {
  system_stand_in system;
  run_result r = vsh({"-i", "k.pub", "-p", "2222", "qvrs@srv", "q"});
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> got = ssh_argv();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), system_ssh());
}

TEST_F(Vsh, RefusesOtherArgumentsAndAMissingSsh) {
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"-i", "k.pub", "-p", "2222", "qvrs@srv"},
      {"-p", "2222", "-i", "k.pub", "qvrs@srv", "q"},
      {"-i", "k.pub", "-p", "2222", "qvrs@srv", "q", "extra"},
  };
  for (const auto& args : bad) {
    run_result r = vsh(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.output.find("usage: vsh"), std::string::npos);
  }
  EXPECT_FALSE(file_exists(log));  // ssh never ran

  std::filesystem::remove(bin + "\\ssh.exe");
  scoped_env p("PATH", bin.c_str());
  run_result r = vsh({"-i", "k.pub", "-p", "2222", "qvrs@srv", "q"});
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_NE(r.output.find("ssh.exe not found"), std::string::npos);
}

}  // namespace
}  // namespace vz::test
