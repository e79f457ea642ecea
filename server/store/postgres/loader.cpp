// Finds the PostgreSQL store: linked in, or the module in the program's own
// directory. The only place that knows the module is a file.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "store/postgres/pg_store.hpp"

// Weak: null unless this program links the store in.
extern "C" __attribute__((weak)) const zkq::pg_store::module* zkqvrctl_pg_store();

namespace zkq::pg_store {

namespace {

std::string program_directory() {
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) {
    throw store_error("cannot find the PostgreSQL store: the program's own path is unknown");
  }
  path.resize(static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

const module* load() {
  if (zkqvrctl_pg_store != nullptr) return zkqvrctl_pg_store();
  const std::string path = program_directory() + module_file;
  // Never closed: the stores it makes use its code to the end. Lazy, as a
  // program's own libraries are bound: binding every symbol of libpq and
  // the twenty libraries it pulls in up front would cost each request more
  // than loading them.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw store_error("cannot load the PostgreSQL store " + path + ": " +
                      (why ? why : "unknown reason"));
  }
  using entry = const module* (*)();
  auto get = reinterpret_cast<entry>(::dlsym(handle, "zkqvrctl_pg_store"));
  if (get == nullptr) throw store_error(path + " is not a PostgreSQL store module");
  return get();
}

}  // namespace

const module& loaded_module() {
  // Loaded once per process (the design's one piece of global state here).
  static const module* const m = load();
  if (m == nullptr || m->abi == nullptr || std::strcmp(m->abi, module_abi) != 0) {
    throw store_error("the PostgreSQL store module " + std::string(module_file) +
                      " is of another build of zkqvrctl");
  }
  return *m;
}

}  // namespace zkq::pg_store
