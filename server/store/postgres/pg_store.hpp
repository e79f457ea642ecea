// The PostgreSQL store: every table, the reports included, in one database
// that several server hosts share. A store location that is a libpq
// connection string or URI names it; the password is never part of it
// (PGPASSFILE, PGPASSWORD or a service file give it).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "store/store.hpp"

namespace zkq::pg_store {

// The schema this build creates and reads.
inline constexpr int schema_version = 2;
// One request (connecting, every statement) ends by then at the latest; a
// database that does not answer gives a store_error, not a hang.
inline constexpr std::chrono::seconds request_budget{30};

// The server setting naming the file that libpq's notices are appended to
// (they never go to standard error); without it they are dropped.
inline constexpr std::string_view notice_log_setting = "notice_log";

// Whether a --store value names a database rather than a directory: it
// starts with a URI scheme ("postgresql://", "postgres://", or any other
// "name://") or with a keyword and "=" ("host=... dbname=..."). Whether it
// parses is not asked: a string that was meant for libpq is never taken
// for a folder. Needs no libpq.
bool names_database(const std::string& location);

// Creates the schema in an empty database (refused when it already holds a
// store) or opens an existing store. Each object holds one connection for
// its whole life. Defined in the PostgreSQL store, which links libpq.
std::unique_ptr<store> create(const std::string& conninfo);
std::unique_ptr<store> open(const std::string& conninfo);

// The PostgreSQL store as a module of its own, so that a program on SQLite
// never loads libpq and the libraries it pulls in. Its one entry point,
// zkqvrctl_pg_store below, returns this table.
struct module {
  const char* abi;  // module_abi of the build that made it
  std::unique_ptr<store> (*create)(const std::string& conninfo);
  std::unique_ptr<store> (*open)(const std::string& conninfo);
};
// A digest of the store's interface, set by the build: a module built
// against another interface is refused instead of called.
inline constexpr const char* module_abi = ZKQ_STORE_ABI;
// The module's file name; it lies in the program's own directory.
inline constexpr const char* module_file = "zkqvrctl-pg.so";

// The store's table: the entry point linked into this program if it is
// (the tests), else the module beside the program, loaded on first use and
// kept until the process ends. Throws store_error when it cannot be had.
const module& loaded_module();

}  // namespace zkq::pg_store

// The module's entry point (extern "C": looked up by name).
extern "C" const zkq::pg_store::module* zkqvrctl_pg_store();
