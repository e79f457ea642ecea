// The rules that find the library's directories, named for what each is
// used for. Each reads the environment at the time of the call, through the
// platform layer; a variable set to an empty value counts as unset.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vz {

// Where identity files and packages are written from: CONF_DIR.
std::optional<std::string> identity_write_dir();
// Where identity files are read and restored: CONF_DIR, else USERPROFILE.
std::optional<std::string> identity_read_dir();
// Where the SSH client's key is: CONF_DIR, else USERPROFILE, else ".".
std::string ssh_key_dir();

// "<dir>/<name>"
std::string path_join(std::string_view dir, std::string_view name);

}  // namespace vz
