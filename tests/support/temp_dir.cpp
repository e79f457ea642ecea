/*
 * Makes a private folder for a test and removes it afterwards, and reads, writes and looks for
 * whole files, in binary so that line ends stay as written.
 */
#include "support/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace vz::test {

namespace fs = std::filesystem;

temp_dir::temp_dir() {
#ifdef _WIN32
  // Backslashes throughout, so paths built from it look as the library's own.
  std::random_device rd;
  const std::string base = fs::temp_directory_path().string();
  // Creating the folder is also the test that its name is free: it fails on an existing one, and
  // the next attempt draws another number.
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    std::string p = base + (base.back() == '\\' ? "" : "\\") + "vztest-" +
                    std::to_string(GetCurrentProcessId()) + "-" + std::to_string(rd() & 0xffffff);
    if (CreateDirectoryA(p.c_str(), nullptr)) path_ = p;
  }
  if (path_.empty()) throw std::runtime_error("cannot create a temporary directory");
#else
  std::string tmpl = (fs::temp_directory_path() / "vztest-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a string it may change.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
#endif
}

temp_dir::~temp_dir() {
  // With an error code remove_all does not throw on a failed removal; what cannot be removed stays
  // behind.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// An empty file and a missing one look the same here; file_exists tells them apart.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool file_exists(const std::string& path) {
#ifdef _WIN32
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  struct stat st;
  // lstat does not follow links, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
#endif
}

}  // namespace vz::test
