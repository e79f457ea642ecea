// Identity layer: the identity file "id-<user>" (the login record and a
// password verifier, for offline login) and the identity package that
// carries identity files between machines. This header is all that the
// layers above see.
#pragma once

#include <string_view>

#include "records/status.hpp"
#include "vizedururid.h"

namespace vz {

// Longest password the verifier takes (password and suffix fit its 512 bytes).
inline constexpr std::size_t identity_password_max = 502;

enum class identity_check {
  no_file,   // no identity file with a verifier: the server decides
  match,     // out holds the stored record, userid in host order
  mismatch,  // wrong password; out untouched
  foreign,   // the file holds another user's record; out untouched
};
// Checks password against the identity file of user (read from CONF_DIR,
// else USERPROFILE).
identity_check identity_verify(std::string_view user, std::string_view password, login_record& out);

// Writes the identity file of login's user into CONF_DIR, replaced
// atomically, owner-only (see qvrapi_generate_id).
status identity_write(const login_record& login, std::string_view password);

// Writes a package holding user's identity file, or an empty one for a null
// user (see qvrapi_pack_file).
status identity_pack(const char* user, const char* package_path);
// Restores the identity files of a package (see qvrapi_unpack_file): a
// damaged tail ends the import, only an entry not written in full fails it.
status identity_unpack(const char* package_path);

}  // namespace vz
