// Shared fixture of the server operation tests: a fake SSH client, a private
// configuration directory, a login record and builders for server replies.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "support/fake_vsh.hpp"
#include "vizedururid.h"

namespace vz::test {

inline constexpr const char* host = "srv.example";
inline constexpr const char* port = "2222";

inline login_record make_login() {
  login_record l;
  std::memset(&l, 0, sizeof l);
  l.userid = 42;
  std::strcpy(l.username, "alice");
  std::strcpy(l.auth_id, "AID7");
  std::strcpy(l.auth_code, "CODE9");
  std::strcpy(l.clientip, "10.0.0.7");
  return l;
}

// Appends a big-endian 32-bit value.
inline void put_be32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
}

inline std::uint32_t get_be32(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(s[at + i])}; };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Distinct bytes for record k so that a misplaced copy shows.
inline std::string pattern(std::size_t n, int k) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + k * 31 + 1) & 0xff);
  return s;
}

// A file_record k as the server sends it (integers big-endian).
inline std::string wire_file_record(int k) {
  std::string r(sizeof(file_record), '\0');
  std::string code = "FC" + std::to_string(k);
  r.replace(0, code.size(), code);
  std::string ints;
  put_be32(ints, 0x01020300u + k);  // copyno
  put_be32(ints, 0x00001000u + k);  // filesize
  r.replace(20, 8, ints);
  r.replace(28, 512, pattern(512, k));
  std::string ident = "F0" + std::string(32, 'a') + "0" + std::to_string(k % 10);
  r.replace(540, ident.size(), ident);
  r.replace(580, 616, pattern(616, k + 100));
  std::string aux;
  put_be32(aux, 0x80000000u + k);
  r.replace(1196, 4, aux);
  return r;
}

// A device_record k as the server sends it.
inline std::string wire_device_record(int k) {
  std::string r(sizeof(device_record), '\0');
  std::string name = "usb" + std::to_string(k);
  r.replace(0, name.size(), name);
  std::string ints;
  put_be32(ints, 0x10000000u + k);  // dev_value
  put_be32(ints, 0x20000000u + k);  // wipe_state
  put_be32(ints, 0x30000000u + k);  // wipe_arg
  r.replace(72, 12, ints);
  return r;
}

inline std::string repeat_records(std::string (*make)(int), int n) {
  std::string s;
  for (int k = 0; k < n; ++k) s += make(k);
  return s;
}

inline std::string bytes_of(const void* p, std::size_t n) {
  return std::string(static_cast<const char*>(p), n);
}

// What a client prints when it reaches no server: no reply header.
inline constexpr std::string_view no_header = "ssh: connect to host srv.example: refused\n";

class server_test : public ::testing::Test {
 public:
  temp_dir conf;
  scoped_env conf_dir{"CONF_DIR", conf.path().c_str()};
  scoped_env trace{"QVR_TRACE", "off"};
  fake_vsh vsh;
  login_record login = make_login();
  // Unless a test says otherwise the server answers with an empty payload.
  server_test() { vsh.reply(0, reply_text("")); }
};

}  // namespace vz::test
