// Login, online or against the identity file, and the identity file writer.
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "api/guard.hpp"
#include "channel/channel.hpp"
#include "contracts/contracts.hpp"
#include "platform/platform.hpp"
#include "records/records.hpp"
#include "vizedururid.h"

namespace vz {

namespace {

constexpr std::size_t login_size = sizeof(login_record);
constexpr std::size_t verifier_max = 512;
constexpr std::size_t password_max = 502;       // password + suffix fit the verifier text
constexpr std::size_t user_password_max = 504;  // "login <user> <password>" in 512 bytes

// Appended to the password before the transform. Identity files verify only
// with the suffix that wrote them: never change it.
constexpr std::string_view verifier_suffix = "#vzid:v1#";
static_assert(verifier_suffix.size() == 9);

using verifier_buf = std::array<std::uint8_t, verifier_max>;

// Password material must not linger on the stack; volatile keeps the
// compiler from dropping the stores.
void wipe(void* p, std::size_t n) {
  auto* v = static_cast<volatile std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0;
}

// Computes the verifier of password into out (zero beyond it). Returns its
// length L (password length + 9) or -1.
int make_verifier(std::string_view password, verifier_buf& out) {
  out.fill(0);
  if (password.size() > password_max) return -1;
  verifier_buf text{};
  std::memcpy(text.data(), password.data(), password.size());
  std::memcpy(text.data() + password.size(), verifier_suffix.data(), verifier_suffix.size());
  const std::size_t len = password.size() + verifier_suffix.size();
  int rc = alg_des_encrypt(0, {text.data(), len}, len, out);
  wipe(text.data(), text.size());
  return rc == 0 ? static_cast<int>(len) : -1;
}

// Takes the same time whatever the bytes, so the comparison tells an
// attacker nothing about how much of a guess was right.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

enum class offline { no_file, match, mismatch };

// The identity file of user, if there is one with a verifier.
offline login_offline(std::string_view user, std::string_view password, login_record& out) {
  if (!is_plain_name(user)) return offline::no_file;
  std::optional<std::string> dir = dir_rule2();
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

  verifier_buf computed;
  bool equal = make_verifier(password, computed) >= 0 &&
               same_bytes({computed.data(), static_cast<std::size_t>(n)},
                          {stored_verifier.data(), static_cast<std::size_t>(n)});
  wipe(computed.data(), computed.size());
  if (!equal) return offline::mismatch;
  stored.userid = be32s(stored.userid);
  out = stored;
  return offline::match;
}

int login_online(const char* host, const char* port, std::string_view user,
                 std::string_view password, login_record& out) {
  command cmd;
  cmd.lit("login ").val(user).lit(" ").omitted(password);
  payload reply;
  int rc = remote_call(host, port, cmd, reply);
  if (rc < 0) return rc;
  if (reply.size() != login_size) return -1;
  login_record rec;
  std::memcpy(&rec, reply.data(), login_size);
  rec.userid = be32s(rec.userid);
  out = rec;
  return 0;
}

int login(const char* host, const char* port, const char* user, const char* password,
          login_record* login_out) {
  if (user == nullptr || password == nullptr || login_out == nullptr) return -1;
  const std::string_view u(user), pw(password);
  if (pw.size() > password_max || u.size() + pw.size() > user_password_max) return -1;
  switch (login_offline(u, pw, *login_out)) {
    case offline::match:
      return 0;
    case offline::mismatch:
      return -1;
    case offline::no_file:
      break;
  }
  return login_online(host, port, u, pw, *login_out);
}

int generate_id(const login_record* login, const char* password) {
  if (login == nullptr || password == nullptr) return -1;
  const std::string_view user = text_field(login->username);
  if (!is_plain_name(user)) return -1;
  std::optional<std::string> dir = dir_rule1();
  if (!dir) return -1;

  std::array<std::uint8_t, login_size + verifier_max> file{};
  verifier_buf verifier;
  int len = make_verifier(password, verifier);
  if (len < 0) return -1;
  login_record rec = *login;
  rec.userid = be32s(rec.userid);
  std::memcpy(file.data(), &rec, login_size);
  std::memcpy(file.data() + login_size, verifier.data(), static_cast<std::size_t>(len));
  wipe(verifier.data(), verifier.size());

  int rc = plat_write_file_atomic(path_join(*dir, std::string("id-").append(user)),
                                  {file.data(), login_size + static_cast<std::size_t>(len)}, 0600);
  wipe(file.data(), file.size());
  return rc == 0 ? 0 : -1;
}

}  // namespace

}  // namespace vz

extern "C" QVR_API int QVR_CALL qvrapi_login(const char* host, const char* port, const char* user,
                                             const char* password, login_record* login_out) {
  return vz::api_guard(vz::guard_remote,
                       [&] { return vz::login(host, port, user, password, login_out); });
}

extern "C" QVR_API int QVR_CALL qvrapi_generate_id(const login_record* login,
                                                   const char* password) {
  return vz::api_guard(vz::guard_local, [&] { return vz::generate_id(login, password); });
}
