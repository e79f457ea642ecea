// Arbitrary bytes as a container: identify and readtag must fail cleanly or
// agree with each other, never crash.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vizedururid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool keyed = (setenv("QVR_HEADER_KEY", "0011223344556677", 1), true);
  (void)keyed;
  int fd = memfd_create("fuzz-container", 0);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  char ident[40] = {0};
  file_record rec;
  int id_rc = qvrapi_file_identify(path.c_str(), ident);
  int tag_rc = qvrapi_file_readtag(path.c_str(), &rec);
  // A verified tag names exactly the content identify computed.
  if (tag_rc == 0 && (id_rc != 0 || std::memcmp(rec.ident, ident, sizeof ident) != 0)) std::abort();
  close(fd);
  return 0;
}
