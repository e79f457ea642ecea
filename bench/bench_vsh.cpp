// The time from the library starting vsh to vsh starting ssh: vsh is run
// as the library runs it (posix_spawnp of "vsh" with five arguments and the
// command in VSH_COMMAND),
// with a stand-in ssh that stamps the clock as it starts. Prints the median
// and the 90th percentile over 300 runs, for the vsh of this build and, if
// VZ_VSH_BEFORE names another vsh (such as the earlier shell script), for
// that one too.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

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

void report(const char* what, const std::vector<double>& us) {
  if (us.empty()) {
    std::printf("NOTE\t%s: not measured (vsh did not start the stand-in)\n", what);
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
  ::setenv("VSH_MULTIPLEX", "no", 1);  // the same work for each, no control folder
  report("vsh start to ssh start", measure(VZ_VSH, dir, 300));
  if (const char* before = std::getenv("VZ_VSH_BEFORE")) {
    report("vsh start to ssh start (VZ_VSH_BEFORE)", measure(before, dir, 301));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
