// The base64 decoder never writes past the capacity it is given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "contracts/contracts.hpp"

// Takes the first byte as the capacity, 0 to 255, and decodes the rest as text. The returned
// length and 16 guard bytes behind the capacity reveal an overrun; a refused text is no failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t cap = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::uint8_t> out(cap + 16, 0xA5);
  std::size_t len = cap;
  int rc = vz::base64_decode(std::span<std::uint8_t>(out.data(), cap), len, text);
  if (len > cap) std::abort();
  for (std::size_t i = cap; i < out.size(); ++i) {
    if (out[i] != 0xA5) std::abort();
  }
  (void)rc;
  return 0;
}
