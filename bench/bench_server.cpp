// One server request over the loopback sshd: 100 sequential
// qvrapi_query_file calls through vsh with connection multiplexing and
// without, beside 100 bare "ssh ... true" connections and 100 calls through
// vsh-local. Goal: multiplexed at most 15 ms a call and at least 10 times
// faster than a fresh connection.
// Run it as root (it starts sshd through tests/e2e/harness.sh, which it does
// by itself when started directly).
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vizedururid.h"

extern char** environ;

namespace {

constexpr int calls = 100;
constexpr const char* ident = "F00123456789abcdef0123456789abcdef00";  // in tests/e2e/seed.json

struct figures {
  const char* what;
  double mean_ms = 0, median_ms = 0, max_ms = 0;
  int failures = 0;
};

figures measure(const char* what, const std::function<bool()>& call) {
  std::vector<double> ms;
  figures f{what};
  for (int i = 0; i < calls; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!call()) ++f.failures;
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  for (double m : ms) f.mean_ms += m / calls;
  f.median_ms = ms[calls / 2];
  f.max_ms = ms.back();
  return f;
}

// Runs `args` (the program looked up on PATH) with its output and error
// thrown away; its exit code, -1 if it did not start or did not exit.
int run_quietly(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_ssh_true(const std::string& key, const std::string& port, const std::string& known) {
  const std::string known_opt = "UserKnownHostsFile=" + known;
  return run_quietly({"ssh", "-i", key, "-p", port, "-o", "BatchMode=yes", "-o",
                      "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=yes", "-o", known_opt,
                      "-o", "ControlMaster=no", "-o", "ControlPath=none", "qvrs@127.0.0.1",
                      "true"});
}

// "ssh ... true" through the connection master vsh left running in the key
// folder (OpenSSH's own client doing nothing but a session on it); -1 when
// there is no master to use.
int run_ssh_true_multiplexed(const std::string& conf, const std::string& port) {
  DIR* d = ::opendir((conf + "/.vsh-control").c_str());
  if (d == nullptr) return -1;
  std::string socket;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') socket = conf + "/.vsh-control/" + e->d_name;
  }
  ::closedir(d);
  if (socket.empty()) return -1;
  const std::string path_opt = "ControlPath=" + socket;
  return run_quietly({"ssh", "-F", "none", "-p", port, "-o", "BatchMode=yes", "-o",
                      "ControlMaster=no", "-o", path_opt, "qvrs@127.0.0.1", "true"});
}

}  // namespace

int main(int argc, char** argv) {
#ifndef VZ_E2E_HARNESS
  (void)argc, (void)argv;
  std::puts("bench_server: built without the server (VZ_SERVER=OFF)");
  return 0;
#else
  const char* mode = std::getenv("QVR_E2E_MODE");
  if (mode == nullptr) {
    if (argc < 1) return 1;
    // Under the harness, which starts sshd and stops it again, with the
    // vsh of this build.
    ::setenv("QVR_E2E_VSH", VZ_VSH, 1);
    char* args[] = {const_cast<char*>("bash"),
                    const_cast<char*>(VZ_E2E_HARNESS),
                    const_cast<char*>("ssh"),
                    const_cast<char*>(VZ_ZKQVRCTL),
                    const_cast<char*>(VZ_TOOLS_DIR),
                    const_cast<char*>("--"),
                    argv[0],
                    nullptr};
    ::execvp("bash", args);
    std::perror("bash");
    return 1;
  }
  const std::string host = std::getenv("QVR_E2E_HOST");
  const std::string port = std::getenv("QVR_E2E_PORT");
  const std::string conf = std::getenv("CONF_DIR");
  ::setenv("QVR_TRACE", "off", 1);

  login_record login{};
  if (qvrapi_login(host.c_str(), port.c_str(), "ann", "open sesame 1", &login) != 0) {
    std::puts("bench_server: login failed");
    return 1;
  }
  auto query = [&] {
    file_record r{};
    return qvrapi_query_file(host.c_str(), port.c_str(), &login, ident, &r) == 0 &&
           std::strcmp(r.filecode, "DOC-1") == 0;
  };

  std::vector<figures> rows;
  query();  // the master connection is up before the clock starts
  rows.push_back(measure("qvrapi_query_file, multiplexed", query));
  // While the master is up: the forced command refuses "true" (status 1).
  const figures mux_true = measure("ssh ... true, multiplexed",
                                   [&] { return run_ssh_true_multiplexed(conf, port) == 1; });
  ::setenv("VSH_MULTIPLEX", "no", 1);
  rows.push_back(measure("qvrapi_query_file, fresh connection", query));
  ::unsetenv("VSH_MULTIPLEX");
  const std::string key = conf + "/id_qvrs-" + host;
  // The forced command answers "true" with its one-line refusal; what is
  // timed is the connection and the server program's start.
  rows.push_back(measure("ssh ... true, fresh connection",
                         [&] { return run_ssh_true(key, port, conf + "/known_hosts") == 1; }));
  const std::string path =
      std::string(std::getenv("QVR_E2E_LOCAL_BIN")) + ":" + std::getenv("PATH");
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("QVR_LOCAL_STORE", std::getenv("QVR_E2E_STORE"), 1);
  ::setenv("QVR_LOCAL_SERVER", std::getenv("QVR_E2E_ZKQVRCTL"), 1);
  rows.push_back(measure("qvrapi_query_file, vsh-local", query));

  std::printf("%d sequential calls each               mean ms  median ms  max ms  failed\n", calls);
  for (const auto& f : rows) {
    std::printf("%-40s %7.2f  %9.2f  %6.1f  %6d\n", f.what, f.mean_ms, f.median_ms, f.max_ms,
                f.failures);
  }
  const double mux = rows[0].mean_ms, fresh = rows[1].mean_ms;
  std::printf(
      "fresh / multiplexed: %.1fx; ssh true / multiplexed: %.1fx; multiplexed / vsh-local: %.2fx\n",
      fresh / mux, rows[2].mean_ms / mux, mux / rows[3].mean_ms);
  std::printf("goal (multiplexed <= 15 ms and >= 10x faster than fresh): %s\n",
              mux <= 15.0 && fresh / mux >= 10.0 ? "met" : "not met");
  // The rows bench/run puts into its table: each call against a bare ssh
  // connection measured in the same run.
  const double bare = rows[2].mean_ms;
  std::printf("ROW\tSSH request, fresh connection\t%.2f\tx bare ssh\t-\t%.1f ms vs %.1f ms\n",
              fresh / bare, fresh, bare);
  std::printf("ROW\tSSH request, multiplexed\t%.2f\tx bare ssh\t-\t%.1f ms vs %.1f ms\n",
              mux / bare, mux, bare);
  std::printf("ROW\tSSH request, multiplexed / fresh\t%.2f\tx fresh\t0.1\t%.1f ms vs %.1f ms\n",
              mux / fresh, mux, fresh);
  // vsh asking the master itself against OpenSSH's own client doing nothing
  // on the same master.
  std::printf(
      "ROW\tSSH request, multiplexed / multiplexed ssh true\t%.2f\tx ssh true\t1.0\t%.1f ms vs "
      "%.1f ms\n",
      mux / mux_true.mean_ms, mux, mux_true.mean_ms);
  std::printf("ROW\trequest through vsh-local\t%.2f\tx bare ssh\t-\t%.1f ms vs %.1f ms\n",
              rows[3].mean_ms / bare, rows[3].mean_ms, bare);
  // The local way against OpenSSH's own client on a master doing nothing.
  std::printf("%-40s %7.2f  %9.2f  %6.1f  %6d\n", mux_true.what, mux_true.mean_ms,
              mux_true.median_ms, mux_true.max_ms, mux_true.failures);
  const double vsh_local = rows[3].mean_ms;
  std::printf("ROW\tvsh-local / multiplexed ssh true\t%.2f\tx ssh true\t0.5\t%.1f ms vs %.1f ms\n",
              vsh_local / mux_true.mean_ms, vsh_local, mux_true.mean_ms);
  if (mux_true.failures != 0) return 1;
  for (const auto& f : rows) {
    if (f.failures != 0) return 1;
  }
  return 0;
#endif
}
