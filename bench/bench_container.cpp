// Container throughput beside md5sum on a 256 MiB file in the page cache, and
// the peak resident memory of wrapping a 1 GiB file.
//
// Goals: identify <= 0.95x md5sum, readtag <= 0.95x, wrapping <= 1.7x,
// re-keying <= 1.9x, peak RSS of wrapping 1 GiB <= 16 MiB. Prints the rows
// that bench/run puts into its table.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vizedururid.h"

namespace {

constexpr std::size_t mib = 1024 * 1024;

double seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double best_of(int runs, const std::function<void()>& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) best = std::min(best, seconds(f));
  return best;
}

bool make_file(const std::string& path, std::size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::vector<char> piece(mib);
  std::mt19937_64 gen(42);
  bool ok = true;
  for (std::size_t done = 0; ok && done < size; done += piece.size()) {
    for (std::size_t i = 0; i < piece.size(); i += 8) {
      std::uint64_t v = gen();
      std::memcpy(piece.data() + i, &v, 8);
    }
    ok = ::write(fd, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
  }
  return ::close(fd) == 0 && ok;
}

void warm(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return;
  std::vector<char> buf(mib);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

// A fresh copy, flushed to disk so that its writeback does not compete with
// the measured call, and left in the page cache.
bool copy_file(const std::string& from, const std::string& to) {
  std::string cmd = "cp '" + from + "' '" + to + "' && sync '" + to + "'";
  return std::system(cmd.c_str()) == 0;
}

// What wrapping must at least spend on the disk: writing the temporary file
// and the document, each flushed, and removing the temporary file (here:
// two copies of `from`, fsync'd, the first removed).
double flush_floor(const std::string& from, const std::string& dir) {
  double t = 0;
  for (const char* name : {"/floor1", "/floor2"}) {
    std::string to = dir + name;
    int in = ::open(from.c_str(), O_RDONLY);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> buf(256 * 1024);
    t += seconds([&] {
      ssize_t n;
      while ((n = ::read(in, buf.data(), buf.size())) > 0) {
        if (::write(out, buf.data(), static_cast<std::size_t>(n)) != n) break;
      }
      ::fsync(out);
    });
    ::close(in);
    ::close(out);
    // The writer's temporary file goes once the copy-back landed; on a file
    // system mounted with discard its removal is not free.
    if (std::strcmp(name, "/floor1") == 0) {
      t += seconds([&] { ::unlink(to.c_str()); });
    } else {
      ::unlink(to.c_str());
    }
  }
  return t;
}

// Peak resident set of wrapping `path` in a child of its own, in KiB.
long wrap_peak_rss_kib(const std::string& path, int* rc_out) {
  file_record record{};
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(qvrapi_file_writetag(path.c_str(), &record) == 1 ? 0 : 1);
  if (pid < 0) return -1;
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid) return -1;
  *rc_out = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QVR_HEADER_KEY", "0123456789abcdef", 1);
  std::string base = argc > 1 ? argv[1] : "/tmp";
  std::string dir_template = base + "/vz-bench-XXXXXX";
  if (::mkdtemp(dir_template.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = dir_template;
  const std::string plain = dir + "/plain", work = dir + "/work", big = dir + "/big";
  int status = 0;

  if (!make_file(plain, 256 * mib)) {
    std::perror("create");
    return 1;
  }
  ::sync();
  warm(plain);

  const std::string md5_cmd = "md5sum '" + plain + "' > /dev/null";
  double t_md5 = best_of(5, [&] { status |= std::system(md5_cmd.c_str()); });

  char ident[37];
  double t_ident = best_of(5, [&] { status |= qvrapi_file_identify(plain.c_str(), ident); });

  file_record record{};
  double t_wrap = 1e30;
  for (int i = 0; i < 3; ++i) {
    if (!copy_file(plain, work)) return 1;
    warm(work);
    ::unlink((work + ".tmp" + std::to_string(::getpid())).c_str());
    t_wrap = std::min(t_wrap, seconds([&] {
                        if (qvrapi_file_writetag(work.c_str(), &record) != 1) status |= 1;
                      }));
  }
  double t_read = best_of(5, [&] {
    file_record got;
    status |= qvrapi_file_readtag(work.c_str(), &got);
  });
  ::sync();
  double t_rekey = best_of(2, [&] {
    if (qvrapi_file_writetag(work.c_str(), &record) != 0) status |= 1;
  });

  // One row per figure for bench/run: what, ratio, peer, goal, then the
  // absolute times it comes from.
  auto row = [&](const char* what, double t, double goal) {
    std::printf("ROW\t%s\t%.2f\tx md5sum\t%.2f\t%.3f s vs %.3f s\n", what, t / t_md5, goal, t,
                t_md5);
  };
  row("identify 256 MiB", t_ident, 0.95);
  row("readtag 256 MiB", t_read, 0.95);
  row("writetag, wrapping 256 MiB", t_wrap, 1.7);
  row("writetag, re-keying 256 MiB", t_rekey, 1.9);
  ::sync();
  const double t_floor = flush_floor(plain, dir);
  std::printf(
      "NOTE\tfloor of the tag writer (two copies, each flushed, one removed): %.2f x md5sum\n",
      t_floor / t_md5);
  ::unlink(work.c_str());
  ::unlink(plain.c_str());

  if (!make_file(big, 1024 * mib)) {
    std::perror("create");
    return 1;
  }
  int child_rc = -1;
  long kib = wrap_peak_rss_kib(big, &child_rc);
  std::printf("ROW\tpeak RSS wrapping 1 GiB\t%.1f\tMiB\t16\t%s\n", kib / 1024.0,
              child_rc == 0 ? "wrapped" : "FAILED");
  ::unlink(big.c_str());
  ::rmdir(dir.c_str());

  if (status != 0 || child_rc != 0) {
    std::fprintf(stderr, "some calls failed\n");
    return 1;
  }
  return 0;
}
