// A store with two users, their sessions, three devices and five documents,
// on any backend.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/serve.hpp"
#include "tests/support.hpp"
#include "vizedururid.h"

namespace zkq::test {

inline constexpr const char* right_password = "right horse";
inline constexpr std::int32_t alice_id = 7;
inline constexpr std::int32_t bob_id = 8;

class server_fixture : public testing::TestWithParam<backend> {
 protected:
  void SetUp() override;

  served call(std::string_view command, std::string_view client = "192.0.2.5 50123 22") {
    return serve(*store_, clock_, command, client);
  }
  // The payload of a command that must succeed, in the exact reply form.
  std::vector<std::uint8_t> payload(std::string_view command);
  // A command that must be refused: one line, no reply, nothing changed.
  void expect_refused(std::string_view command);
  // Everything a command could change, as text.
  std::string snapshot();

  // "<auth_id> <auth_code> " of a live session of each user.
  std::string alice;
  std::string bob;

  temp_dir dir_;
  fake_clock clock_;
  std::unique_ptr<store> store_;
};

// Records of a payload, as the library reads them.
template <typename Record>
std::vector<Record> records_of(const std::vector<std::uint8_t>& bytes) {
  EXPECT_EQ(bytes.size() % sizeof(Record), 0u);
  std::vector<Record> out(bytes.size() / sizeof(Record));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(Record));
  return out;
}

std::int32_t be(std::int32_t wire);  // a big-endian field in host order
std::string text(const char* field, std::size_t width);

}  // namespace zkq::test
