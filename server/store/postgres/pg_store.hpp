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

// Whether a --store value names a database rather than a directory.
bool names_database(const std::string& location);

// Creates the schema in an empty database (refused when it already holds a
// store) or opens an existing store. Each object holds one connection for
// its whole life.
std::unique_ptr<store> create(const std::string& conninfo);
std::unique_ptr<store> open(const std::string& conninfo);

}  // namespace zkq::pg_store
