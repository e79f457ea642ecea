// Stands in for ssh in bench_vsh: writes the monotonic clock, in
// nanoseconds, to the file BENCH_SSH_STAMP names, as the first thing it
// does. Static and without C++ runtime use, so that its own start costs
// little and the same for every vsh measured.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

int main() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const char* path = std::getenv("BENCH_SSH_STAMP");
  if (path == nullptr) return 1;
  char text[32];
  int n = std::snprintf(text, sizeof text, "%lld\n",
                        static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 1;
  (void)!::write(fd, text, static_cast<std::size_t>(n));
  ::close(fd);
  return 0;
}
