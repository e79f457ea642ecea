/*
 * Picks a directory from the environment and keeps three strings there as plain text. load and
 * save meet only in the file that path names, so both need the same directory; blanks at a value's
 * ends are lost on reading.
 */
#include "settings.hpp"

#include <string_view>

#include "os.hpp"

namespace qvr {

namespace {
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}
}  // namespace

std::string configuration_directory() {
  std::string dir = getenv_or("CONF_DIR");
  if (dir.empty()) dir = getenv_or("USERPROFILE");
  if (dir.empty()) {
    std::string base = getenv_or("XDG_CONFIG_HOME");
    if (base.empty()) {
      std::string home = getenv_or("HOME");
      // Without HOME the result is relative: ./.config/vizedururid.
      base = (home.empty() ? std::string(".") : home) + "/.config";
    }
    dir = base + "/vizedururid";
  }
  return dir;
}

std::string settings::path(const std::string& conf_dir) { return conf_dir + "/qvr.conf"; }

settings settings::load(const std::string& conf_dir) {
  settings s;
  auto text = read_small_file(path(conf_dir));
  if (!text) return s;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // npos + 1 wraps to 0, so without this case a last line lacking its newline would be read
    // forever.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    // The first = splits: "user = a=b" gives a=b.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, eq));
    std::string value(trim(line.substr(eq + 1)));
    // A repeated name overwrites, so its last line wins, even with an empty value.
    if (name == "host") s.host = value;
    if (name == "port") s.port = value;
    if (name == "user") s.user = value;
  }
  return s;
}

// The text is built from the three fields alone, so comments and unknown names that load skipped
// are not carried over.
bool settings::save(const std::string& conf_dir) const {
  if (!make_private_directory(conf_dir)) return false;
  std::string text = "# qvr settings: the server and the user of the last login\n";
  if (!host.empty()) text += "host = " + host + "\n";
  if (!port.empty()) text += "port = " + port + "\n";
  if (!user.empty()) text += "user = " + user + "\n";
  return write_private_file(path(conf_dir), text);
}

}  // namespace qvr
