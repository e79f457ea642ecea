// How qvr keeps the SSH client's last words: the wrapper (what it passes
// through, what it keeps, which client it finds) and the messages object
// that puts it first on PATH and reads the words back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client_messages.hpp"
#include "support/fake_vsh.hpp"

namespace vz::test {
namespace {

std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct run_result {
  std::string out;
  int status = -1;
};

// Runs the program with the arguments through the shell, standard error
// left alone (the wrapper is what must redirect it).
run_result run(const std::string& program, const std::string& args) {
  run_result r;
  FILE* p = ::popen((quoted(program) + " " + args).c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 256> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

void write_program(const std::string& path, const std::string& text) {
  write_file(path, text);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// A client that says who it is on standard output, its last words on
// standard error, and fails.
constexpr const char* client_text =
    "#!/bin/sh\necho \"pid $$ args $#: $*\"\necho \"ssh: connect to host $2: refused\" >&2\n"
    "exit 7\n";

TEST(ClientWrapper, PassesOutputAndStatusThroughAndKeepsTheClientsStandardError) {
  // Folders whose names a shell would split or end a quote at.
  for (const char* folder : {"plain", "it's here", "a b;$(false)"}) {
    SCOPED_TRACE(folder);
    temp_dir dir;
    const std::string base = dir.file(folder);
    ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
    const std::string real = base + "/real-vsh", wrapper = base + "/vsh";
    const std::string pid = base + "/client.pid", log = base + "/client.log";
    write_program(real, client_text);
    ASSERT_TRUE(qvr::write_client_wrapper(wrapper, real, pid, log));

    run_result first = run(wrapper, "-p 'host one'");
    EXPECT_EQ(first.status, 7);
    // exec kept the process id: the one written is the client's own.
    std::string written = read_file(pid);
    while (!written.empty() && written.back() == '\n') written.pop_back();
    EXPECT_EQ(first.out, "pid " + written + " args 2: -p host one\n");
    EXPECT_EQ(read_file(log), "ssh: connect to host host one: refused\n");

    run_result second = run(wrapper, "-p other");
    EXPECT_EQ(second.status, 7);
    EXPECT_EQ(read_file(log),
              "ssh: connect to host host one: refused\nssh: connect to host other: refused\n")
        << "appended, not replaced";
  }
}

TEST(ClientWrapper, IsANewFileForTheOwnerAlone) {
  temp_dir dir;
  const std::string wrapper = dir.file("vsh");
  ASSERT_TRUE(qvr::write_client_wrapper(wrapper, "/bin/true", dir.file("p"), dir.file("l")));
  struct stat st {};
  ASSERT_EQ(::stat(wrapper.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(qvr::write_client_wrapper(wrapper, "/bin/false", dir.file("p"), dir.file("l")))
      << "never over a file already there";
  EXPECT_NE(read_file(wrapper).find("/bin/true"), std::string::npos);
}

TEST(ClientWrapper, FindsTheFirstExecutableClientOnThePath) {
  temp_dir dir;
  for (const char* d : {"none", "folder", "plain", "first", "second"}) {
    ASSERT_EQ(::mkdir(dir.file(d).c_str(), 0700), 0);
  }
  ASSERT_EQ(::mkdir(dir.file("folder/vsh").c_str(), 0700), 0);  // a folder is no client
  write_file(dir.file("plain/vsh"), "#!/bin/sh\n");             // nor a file it cannot run
  write_program(dir.file("first/vsh"), "#!/bin/sh\n");
  write_program(dir.file("second/vsh"), "#!/bin/sh\n");
  const std::string list = dir.file("none") + ":" + dir.file("folder") + ":" + dir.file("plain") +
                           ":" + dir.file("first") + ":" + dir.file("second");
  EXPECT_EQ(qvr::find_client(list), dir.file("first/vsh"));
  EXPECT_EQ(qvr::find_client(dir.file("none") + ":" + dir.file("plain")), "");
}

TEST(ClientMessages, TheLastWordsOfTheClientOnPathSinceTheLastClear) {
  temp_dir dir, tmp;
  const std::string bin = dir.file("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  write_program(bin + "/vsh",
                "#!/bin/sh\necho \"out $*\"\nprintf 'debug1: one\\n\\n  \\n' >&2\n"
                "echo \"vsh: $1 refused \" >&2\nexit 255\n");
  const std::string path = bin + ":/usr/bin:/bin";
  scoped_env on_path("PATH", path.c_str());
  scoped_env private_tmp("TMPDIR", tmp.path().c_str());
  std::string folder;
  {
    qvr::client_messages words;
    ASSERT_TRUE(words.active());
    const std::string now = std::getenv("PATH");
    ASSERT_EQ(now.substr(now.find(':')), ":" + path) << "the wrapper goes first, the rest stays";
    folder = now.substr(0, now.find(':'));
    EXPECT_EQ(folder.rfind(tmp.path(), 0), 0u) << folder;

    words.clear();
    run_result r = run("sh", "-c 'vsh first'");
    EXPECT_EQ(r.out, "out first\n");
    EXPECT_EQ(r.status, 255);
    using lines = std::vector<std::string>;
    // Blank lines and trailing blanks are no words.
    EXPECT_EQ(words.last_lines(1), lines{"vsh: first refused"});
    EXPECT_EQ(words.last_lines(10), (lines{"debug1: one", "vsh: first refused"}));
    words.clear();
    EXPECT_EQ(words.last_lines(10), lines{}) << "a cleared log belongs to the next call";
    run("sh", "-c 'vsh second'");
    EXPECT_EQ(words.last_lines(1), lines{"vsh: second refused"});
  }
  EXPECT_EQ(std::string(std::getenv("PATH")), path);
  EXPECT_FALSE(std::filesystem::exists(folder)) << "the wrapper's folder goes with it";

  // No client on PATH: nothing to wrap, and PATH is left alone.
  scoped_env empty_path("PATH", dir.path().c_str());
  qvr::client_messages none;
  EXPECT_FALSE(none.active());
  EXPECT_EQ(std::string(std::getenv("PATH")), dir.path());
  EXPECT_EQ(none.last_lines(1), std::vector<std::string>{});
}

}  // namespace
}  // namespace vz::test
