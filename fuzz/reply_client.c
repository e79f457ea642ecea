/* Stand-in for the SSH client in fuzz_records: copies the file named by
 * FUZZ_REPLY to standard output, whatever its arguments. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

int main(void) {
  const char* path = getenv("FUZZ_REPLY");
  int fd = path ? open(path, O_RDONLY) : -1;
  if (fd < 0) return 1;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(1, buf + done, (size_t)(n - done));
      if (w <= 0) return 1;
      done += w;
    }
  }
  close(fd);
  return 0;
}
