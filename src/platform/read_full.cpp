// Reading until a buffer is full, the same for every backend on its one read.
#include "platform/platform.hpp"

namespace vz {

std::int64_t plat_read_full(const plat_file& f, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    std::int64_t n = plat_read(f, buf.subspan(got));
    if (n < 0) return plat_error;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<std::int64_t>(got);
}

}  // namespace vz
