// Exports: file and device identifiers.
#include <algorithm>
#include <cstring>

#include "api/guard.hpp"
#include "container/container.hpp"
#include "contracts/contracts.hpp"
#include "vizedururid.h"

namespace {

// The identify functions are not told the caller's buffer size: they write
// the 36 characters and the terminator.
void put_ident(const vz::ident_text& ident, char* out) {
  std::copy_n(ident.begin(), vz::ident_length + 1, out);
}

}  // namespace

static int file_identify_impl(const char* path, char* ident_out) {
  if (!path || !ident_out) return -1;
  const vz::crypt_key* key = vz::crypt_ready();
  vz::plat_file f = vz::plat_open(path, vz::open_read | vz::open_regular);
  if (!f.is_open()) return -1;
  vz::ident_text ident{};
  int rc = vz::identify_file(f, key, ident);
  if (rc < 0) return rc;
  put_ident(ident, ident_out);
  return 0;
}

static int device_identify_impl(const char* device, char* ident_out) {
  if (!device || !ident_out) return -1;
  vz::md5_digest digest;
  vz::alg_md5_buffer({reinterpret_cast<const std::uint8_t*>(device), std::strlen(device)}, digest);
  // The last two digits are the length of the text before them (34) modulo
  // 255, so every device identifier ends in "22".
  constexpr std::uint8_t tail = (2 + 2 * vz::md5_digest_size) % 255;
  put_ident(vz::format_ident("D0", digest, tail), ident_out);
  return 0;
}

extern "C" int qvrapi_file_identify(const char* path, char* ident_out) {
  int rc = vz::api_guard(vz::guard_local, [&] { return file_identify_impl(path, ident_out); });
  vz::crypt_forget();  // no content key outlives the call
  return rc;
}

extern "C" int qvrapi_device_identify(const char* device, char* ident_out) {
  return vz::api_guard(vz::guard_local, [&] { return device_identify_impl(device, ident_out); });
}
