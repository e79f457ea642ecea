// Temporary folders and whole files, for every test program (the server's
// too).
#pragma once

#include <string>
#include <string_view>

namespace vz::test {

// A fresh temporary directory, removed (with its contents) on destruction.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);  // whole file; "" if absent
void write_file(const std::string& path, std::string_view data);
bool file_exists(const std::string& path);

}  // namespace vz::test
