// The process environment, changed for a test and put back after it.
#pragma once

#include <string>

namespace vz::test {

// Sets (nullptr: unsets) an environment variable in the C runtime's copy,
// which the library reads, and on Windows in the one children get.
void set_env(const char* name, const char* value);

// Sets an environment variable for the fixture's lifetime (nullptr unsets).
class scoped_env {
 public:
  scoped_env(const char* name, const char* value);
  ~scoped_env();
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_;
};

}  // namespace vz::test
