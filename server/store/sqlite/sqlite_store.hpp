// The embedded store: a directory holding the SQLite database "zkqvrctl.db"
// and the "reports" folder.
#pragma once

#include <memory>
#include <string>

#include "store/store.hpp"

namespace zkq {

namespace sqlite_store {
inline constexpr const char* database_name = "zkqvrctl.db";
inline constexpr const char* reports_name = "reports";

std::unique_ptr<store> create(const std::string& dir);
std::unique_ptr<store> open(const std::string& dir);
}  // namespace sqlite_store

// Reports kept as files of one folder.
std::unique_ptr<report_store> folder_reports(const std::string& folder);

}  // namespace zkq
