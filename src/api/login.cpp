// Exports: login (against the identity file, else on the server) and the
// identity file writer.
#include <cstring>
#include <string_view>

#include "channel/channel.hpp"
#include "guard.hpp"
#include "identity/identity.hpp"
#include "records/records.hpp"

namespace vz {

namespace {

// "login <user> <password>" fits the server's 512-byte command buffer.
constexpr std::size_t user_password_max = 504;

// Asks the server for the login record. The reply is checked and converted in a local copy, so out
// changes only on success.
status login_online(const char* host, const char* port, std::string_view user,
                    std::string_view password, login_record& out) {
  command cmd;
  cmd.lit("login ").val(user).lit(" ").omitted(password);
  payload reply;
  status rc = remote_call(host, port, cmd, reply);
  if (rc != status::ok) return rc;
  // The reply is copied byte for byte into the struct, so its length must match exactly; an empty
  // or longer reply is refused too.
  if (reply.size() != sizeof(login_record)) return status::reply_shape;
  login_record rec;
  std::memcpy(&rec, reply.data(), sizeof rec);
  rec.userid = be32s(rec.userid);
  out = rec;
  return status::ok;
}

// Tries the identity file first and contacts the server only when there is none. A file that
// exists but does not match ends the login, with no second try online.
status login(const char* host, const char* port, std::string_view user, std::string_view password,
             login_record& out) {
  // The sum keeps the online command in bounds: 6 characters for "login ", 1 for the space and 504
  // for both values make 511, which leaves one byte of the 512. The check comes before the
  // identity file is consulted, so the same limits hold for both ways of logging in.
  if (password.size() > identity_password_max || user.size() + password.size() > user_password_max)
    return status::password_too_long;
  switch (identity_verify(user, password, out)) {
    case identity_check::match:
      return status::ok;
    case identity_check::mismatch:
      return status::wrong_password;
    case identity_check::foreign:
      return status::foreign_identity;
    case identity_check::no_file:
      break;
  }
  return login_online(host, port, user, password, out);
}

}  // namespace

}  // namespace vz

extern "C" QVR_API int QVR_CALL qvrapi_login(const char* host, const char* port, const char* user,
                                             const char* password, login_record* login_out) {
  using vz::export_id;
  // This must come before the guarded call, where user and password become string views: building
  // one from a null pointer is undefined.
  if (user == nullptr || password == nullptr || login_out == nullptr) {
    return vz::public_code(export_id::login, vz::status::refused);
  }
  return vz::api_guard(export_id::login,
                       [&] { return vz::login(host, port, user, password, *login_out); });
}

extern "C" QVR_API int QVR_CALL qvrapi_generate_id(const login_record* login,
                                                   const char* password) {
  using vz::export_id;
  if (login == nullptr || password == nullptr) {
    return vz::public_code(export_id::generate_id, vz::status::refused);
  }
  return vz::api_guard(export_id::generate_id,
                       [&] { return vz::identity_write(*login, password); });
}
