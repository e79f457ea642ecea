// Arbitrary bytes as a container: identify and readtag must fail cleanly or
// agree with each other, never crash.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "contracts/contracts.hpp"
#include "vizedururid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool keyed = (setenv("QVR_HEADER_KEY", "0011223344556677", 1), true);
  (void)keyed;
  // Random bytes almost never carry a matching header digest; put one in
  // so that the tag and chunk readers are reached.
  std::vector<std::uint8_t> file(data, data + size);
  if (file.size() >= 18) {
    std::size_t tag = (std::size_t{file[0]} << 8 | file[1]) % 4097;
    if (18 + tag <= file.size()) {
      vz::md5_digest d;
      vz::alg_md5_buffer(std::span(file).subspan(18, tag), d);
      std::memcpy(file.data() + 2, d.data(), d.size());
      file[0] = static_cast<std::uint8_t>(tag >> 8);
      file[1] = static_cast<std::uint8_t>(tag);
    }
  }
  int fd = memfd_create("fuzz-container", 0);
  if (fd < 0) return 0;
  if (write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) {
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
