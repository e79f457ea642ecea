// The identity file: the 136-byte login record (userid big-endian) followed
// by the password verifier.
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "contracts/contracts.hpp"
#include "contracts/format_constants.hpp"
#include "identity.hpp"
#include "platform/platform.hpp"
#include "records/directories.hpp"
#include "records/records.hpp"

namespace vz {

namespace {

constexpr std::size_t login_size = sizeof(login_record);
constexpr std::size_t verifier_max = 512;
using format::verifier_suffix;  // appended to the password before the transform
static_assert(identity_password_max + verifier_suffix.size() <= verifier_max + 1);

using verifier_buf = std::array<std::uint8_t, verifier_max>;

// Computes the verifier of user's password into out (zero beyond it).
// Returns its length L (password length + 9), or nothing.
std::optional<std::size_t> make_verifier(std::string_view user, std::string_view password,
                                         verifier_buf& out) {
  out.fill(0);
  if (password.size() > identity_password_max) return std::nullopt;
  verifier_buf text{};
  std::memcpy(text.data(), password.data(), password.size());
  std::memcpy(text.data() + password.size(), verifier_suffix.data(), verifier_suffix.size());
  const std::size_t len = password.size() + verifier_suffix.size();
  int rc = verifier_pbkdf2_hkdf(0, {text.data(), len},
                                {reinterpret_cast<const std::uint8_t*>(user.data()), user.size()},
                                len, out);
  secure_wipe(text.data(), text.size());
  if (rc != 0) return std::nullopt;
  return len;
}

// Takes the same time whatever the bytes, so the comparison tells an
// attacker nothing about how much of a guess was right.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

}  // namespace

identity_check identity_verify(std::string_view user, std::string_view password,
                               login_record& out) {
  using offline = identity_check;
  if (!is_plain_name(user)) return offline::no_file;
  std::optional<std::string> dir = identity_read_dir();
  if (!dir) return offline::no_file;
  plat_file f =
      plat_open(path_join(*dir, std::string("id-").append(user)).c_str(), open_read | open_regular);
  if (!f.is_open()) return offline::no_file;

  login_record stored{};
  verifier_buf stored_verifier{};
  std::int64_t got = plat_read_full(f, {reinterpret_cast<std::uint8_t*>(&stored), login_size});
  std::int64_t n =
      got == static_cast<std::int64_t>(login_size) ? plat_read_full(f, stored_verifier) : 0;
  f.close();
  if (n <= 0) return offline::no_file;  // no verifier: the server decides
  // The file of this user must hold this user's record: another's record
  // beside a verifier of this user's password would log in as someone else.
  if (text_field(stored.username) != user) return offline::foreign;

  // The stored verifier must be exactly as long as this password's: a
  // file cut short (or grown) never matches, however few bytes it holds.
  verifier_buf computed;
  std::optional<std::size_t> length = make_verifier(user, password, computed);
  bool equal =
      length && n == static_cast<std::int64_t>(*length) &&
      same_bytes({computed.data(), *length}, {stored_verifier.data(), static_cast<std::size_t>(n)});
  secure_wipe(computed.data(), computed.size());
  if (!equal) return offline::mismatch;
  stored.userid = be32s(stored.userid);
  out = stored;
  return offline::match;
}

status identity_write(const login_record& login, std::string_view password) {
  const std::string_view user = text_field(login.username);
  if (!is_plain_name(user)) return status::not_plain_name;
  std::optional<std::string> dir = identity_write_dir();
  if (!dir) return status::no_config_dir;

  std::array<std::uint8_t, login_size + verifier_max> file{};
  verifier_buf verifier;
  std::optional<std::size_t> len = make_verifier(user, password, verifier);
  if (!len) {
    return password.size() > identity_password_max ? status::password_too_long
                                                   : status::identity_io_failed;
  }
  login_record rec = login;
  rec.userid = be32s(rec.userid);
  std::memcpy(file.data(), &rec, login_size);
  std::memcpy(file.data() + login_size, verifier.data(), *len);
  secure_wipe(verifier.data(), verifier.size());

  int rc = plat_write_file_atomic(path_join(*dir, std::string("id-").append(user)),
                                  {file.data(), login_size + *len}, plat_access::owner_only);
  secure_wipe(file.data(), file.size());
  return rc == 0 ? status::ok : status::identity_io_failed;
}

}  // namespace vz
