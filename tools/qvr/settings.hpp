// The tool's configuration directory and its settings file.
#pragma once

#include <string>

namespace qvr {

// CONF_DIR when set and not empty, else USERPROFILE when set and not empty,
// else $XDG_CONFIG_HOME/vizedururid (or ~/.config/vizedururid). The tool
// exports it as CONF_DIR, so that every export of the library (identity
// files, packages, SSH keys) uses the same directory.
std::string configuration_directory();

// "qvr.conf" in the configuration directory: lines "name = value" for the
// server's host and port and the user of the last login.
struct settings {
  std::string host;
  std::string port;
  std::string user;

  static std::string path(const std::string& conf_dir);
  // Missing file: empty settings. Unknown names and other lines are kept out.
  static settings load(const std::string& conf_dir);
  bool save(const std::string& conf_dir) const;
};

}  // namespace qvr
