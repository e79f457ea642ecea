#include "support/env.hpp"

#include <cstdlib>

namespace vz::test {

// _putenv_s sets the C runtime's copy and the process environment.
void set_env(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");  // Windows has no empty variables: "" unsets
#else
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
#endif
}

scoped_env::scoped_env(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  had_ = old != nullptr;
  if (had_) old_ = old;
  set_env(name, value);
}

scoped_env::~scoped_env() { set_env(name_.c_str(), had_ ? old_.c_str() : nullptr); }

}  // namespace vz::test
