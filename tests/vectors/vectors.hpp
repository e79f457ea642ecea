// The byte-compatibility vectors: what make_vectors writes and what
// test_vectors expects of it. Either build writes them; both builds must
// open what either wrote.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "vizedururid.h"

namespace vz::vectors {

// Every container operation of the writer and the reader uses this key.
inline constexpr const char* header_key = "0123456789abcdef";
inline constexpr const char* user = "vector";
inline constexpr const char* password = "vector password";
inline constexpr const char* container_name = "container";
inline constexpr const char* identity_name = "id-vector";
inline constexpr const char* package_name = "package";

// The wrapped document: 10000 bytes (two full chunks and a short one).
inline std::string document() {
  std::string d(10000, '\0');
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return d;
}

// The record the document is wrapped with (filesize and ident are replaced
// by the writer).
inline file_record record() {
  file_record r;
  std::memset(&r, 0, sizeof r);
  std::strcpy(r.filecode, "VECTOR-1");
  r.copyno = 3;
  r.aux_value = 77;
  return r;
}

// The login record of the identity file, in host order.
inline login_record login() {
  login_record r;
  std::memset(&r, 0, sizeof r);
  r.userid = 4242;
  std::strcpy(r.username, user);
  std::strcpy(r.auth_id, "AID-VECTOR");
  std::strcpy(r.auth_code, "CODE-V");
  std::strcpy(r.clientip, "10.1.2.3");
  return r;
}

}  // namespace vz::vectors
