#include "store/sqlite/sqlite.hpp"

#include <climits>

namespace zkq::sqlite {

namespace {
// Many forced-command processes share one database; a writer waits this long
// for another's short transaction instead of failing.
constexpr int busy_timeout_ms = 15000;
}  // namespace

database::database(const std::string& file, bool create) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw store_error("cannot open the database: " + msg);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, busy_timeout_ms);
  // Every command is a process of its own: without this, each one that
  // happened to be the last connection would checkpoint and delete the WAL
  // on its way out. The WAL stays and is checkpointed as it grows.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

database::~database() { sqlite3_close(db_); }

void database::fail(int rc, std::string_view what) const {
  std::string msg(what);
  msg += ": ";
  msg += db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  if ((rc & 0xff) == SQLITE_CONSTRAINT) throw conflict_error(msg);
  throw store_error(msg);
}

void database::exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) fail(rc, "database");
}

statement database::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sql.size() > INT_MAX) throw store_error("statement too long");
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) fail(rc, "database");
  return statement(*this, s);
}

std::int64_t database::last_rowid() const { return sqlite3_last_insert_rowid(db_); }
int database::changes() const { return sqlite3_changes(db_); }

statement& statement::bind(int i, std::string_view text) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, the view need not outlive us.
  int rc = sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) db_->fail(rc, "bind");
  return *this;
}

statement& statement::bind(int i, std::span<const std::uint8_t> blob) {
  static const std::uint8_t none = 0;  // a zero-length blob still needs an address
  int rc =
      sqlite3_bind_blob64(s_, i, blob.empty() ? &none : blob.data(), blob.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) db_->fail(rc, "bind");
  return *this;
}

statement& statement::bind(int i, std::int64_t v) {
  int rc = sqlite3_bind_int64(s_, i, v);
  if (rc != SQLITE_OK) db_->fail(rc, "bind");
  return *this;
}

bool statement::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_->fail(rc, "database");
}

void statement::run() {
  while (step()) {
  }
}

void statement::reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

std::int64_t statement::integer(int col) const { return sqlite3_column_int64(s_, col); }

std::string statement::text(int col) const {
  const auto* p = sqlite3_column_text(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string();
}

std::vector<std::uint8_t> statement::blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s_, col));
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}

bool statement::is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }

}  // namespace zkq::sqlite
