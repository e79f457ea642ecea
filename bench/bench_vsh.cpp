// The time from the library starting vsh to vsh starting ssh, or, where a
// connection master is running, to the master having the request: vsh is run
// as the library runs it (posix_spawnp of "vsh" with five arguments and the
// command in VSH_COMMAND),
// with a stand-in ssh that stamps the clock as it starts. Prints the median
// and the 90th percentile over 300 runs, for the vsh of this build and, if
// VZ_VSH_BEFORE names another vsh (such as the earlier shell script), for
// that one too.
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/mux_master.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace mux = vz::test::mux;

namespace {

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Microseconds from spawning `vsh` to the stand-in's stamp, one per run.
std::vector<double> measure(const std::string& vsh, const std::string& dir, int runs) {
  const std::string bin = dir + "/bin-" + std::to_string(runs) + fs::path(vsh).filename().string();
  fs::create_directories(bin);
  fs::copy_file(VZ_SSH_STAMP, bin + "/ssh", fs::copy_options::overwrite_existing);
  fs::create_symlink(vsh, bin + "/vsh");
  const std::string stamp = dir + "/stamp";
  ::setenv("BENCH_SSH_STAMP", stamp.c_str(), 1);
  ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("VSH_COMMAND", "tok code query config", 1);
  const std::string key = dir + "/keys/id_qvrs-h.pub";
  std::vector<double> us;
  for (int i = 0; i < runs; ++i) {
    std::string a[] = {"vsh", "-i", key, "-p", "22", "qvrs@h"};
    char* argv[] = {a[0].data(), a[1].data(), a[2].data(), a[3].data(),
                    a[4].data(), a[5].data(), nullptr};
    fs::remove(stamp);
    pid_t pid = -1;
    const long long start = now_ns();
    if (::posix_spawnp(&pid, "vsh", nullptr, nullptr, argv, environ) != 0) return {};
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(stamp);
    long long stamped = 0;
    if (!(in >> stamped)) return {};
    us.push_back(static_cast<double>(stamped - start) / 1000.0);
  }
  std::sort(us.begin(), us.end());
  return us;
}

// ---- vsh on a running connection master: to the moment the master has the
// request (no ssh at all).

// The handles of a new session, taken and closed.
void drop_fds(int c) {
  for (int i = 0; i < 3; ++i) {
    const int fd = mux::receive_fd(c);
    if (fd >= 0) ::close(fd);
  }
}

// The socket name ssh gives the connection to qvrs@h port 22 (%C), from
// the ssh on PATH.
std::string socket_name() { return mux::control_name("ssh", "22", "qvrs@h"); }

// Microseconds from spawning `vsh` to its session request reaching a
// master that listens where ssh would have left one; the master answers
// every session with exit 0 at once.
std::vector<double> measure_master(const std::string& vsh, const std::string& dir, int runs,
                                   const std::string& name) {
  if (name.size() != 40) return {};
  const std::string control = dir + "/keys/.vsh-control";
  fs::create_directories(control);
  fs::permissions(control, fs::perms::owner_all);
  const std::string path = control + "/" + name;
  int l = mux::bind_socket(path);
  if (l < 0 || ::listen(l, 8) != 0) {
    if (l >= 0) ::close(l);
    return {};
  }
  std::vector<long long> arrived;
  std::thread master([&] {
    for (int i = 0; i < runs; ++i) {
      int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string body;
      if (mux::read_packet(c, body)) {
        mux::send_packet(c, {mux::hello, mux::version});
        if (mux::read_packet(c, body)) {
          arrived.push_back(now_ns());
          drop_fds(c);
          mux::send_packet(c, {mux::session_opened, 1, 1});
          mux::send_packet(c, {mux::exit_message, 1, 0});
        }
      }
      ::close(c);
    }
  });
  const std::string key = dir + "/keys/id_qvrs-h.pub";
  ::setenv("VSH_COMMAND", "tok code query config", 1);
  std::vector<long long> started;
  for (int i = 0; i < runs; ++i) {
    std::string a[] = {"vsh", "-i", key, "-p", "22", "qvrs@h"};
    char* argv[] = {a[0].data(), a[1].data(), a[2].data(), a[3].data(),
                    a[4].data(), a[5].data(), nullptr};
    pid_t pid = -1;
    started.push_back(now_ns());
    if (::posix_spawn(&pid, vsh.c_str(), nullptr, nullptr, argv, environ) != 0) break;
    ::waitpid(pid, nullptr, 0);
  }
  ::shutdown(l, SHUT_RDWR);
  master.join();
  ::close(l);
  fs::remove(path);
  std::vector<double> us;
  if (arrived.size() != started.size()) return us;
  for (std::size_t i = 0; i < started.size(); ++i)
    us.push_back(static_cast<double>(arrived[i] - started[i]) / 1000.0);
  std::sort(us.begin(), us.end());
  return us;
}

void report(const char* what, const std::vector<double>& us,
            const char* unless = "vsh did not start the stand-in") {
  if (us.empty()) {
    std::printf("NOTE\t%s: not measured (%s)\n", what, unless);
    return;
  }
  std::printf("ROW\t%s, median\t%.0f\tus\t-\t%zu runs\n", what, us[us.size() / 2], us.size());
  std::printf("ROW\t%s, 90th percentile\t%.0f\tus\t-\t%zu runs\n", what, us[us.size() * 9 / 10],
              us.size());
}

}  // namespace

int main() {
  std::string t = (fs::temp_directory_path() / "vz-bench-vsh-XXXXXX").string();
  if (::mkdtemp(t.data()) == nullptr) return 1;
  const std::string dir = t;
  fs::create_directories(dir + "/keys");
  fs::permissions(dir + "/keys", fs::perms::owner_all);
  std::ofstream(dir + "/keys/id_qvrs-h") << "k";
  std::ofstream(dir + "/keys/id_qvrs-h.pub") << "k";
  const std::string name = socket_name();  // before PATH has the stand-in
  ::setenv("VSH_MULTIPLEX", "no", 1);      // the same work for each, no control folder
  report("vsh start to ssh start", measure(VZ_VSH, dir, 300));
  if (const char* before = std::getenv("VZ_VSH_BEFORE")) {
    report("vsh start to ssh start (VZ_VSH_BEFORE)", measure(before, dir, 301));
  }
  ::unsetenv("VSH_MULTIPLEX");
  report("vsh start to the request at a running master", measure_master(VZ_VSH, dir, 300, name),
         "the master did not get every request");
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
