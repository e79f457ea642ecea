// Small RAII wrappers over the SQLite C API: a connection and a prepared
// statement. Every failure becomes a store_error carrying SQLite's message.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"

namespace zkq::sqlite {

class statement;

class database {
 public:
  // Opens an existing database file (create: or makes it).
  database(const std::string& file, bool create);
  ~database();
  database(const database&) = delete;
  database& operator=(const database&) = delete;

  // Runs statement text without parameters (schema, pragmas, BEGIN/COMMIT).
  void exec(const char* sql);
  statement prepare(std::string_view sql);
  std::int64_t last_rowid() const;
  int changes() const;
  sqlite3* get() const { return db_; }

  // Throws store_error for result code rc with the connection's message.
  [[noreturn]] void fail(int rc, std::string_view what) const;

 private:
  sqlite3* db_ = nullptr;
};

class statement {
 public:
  statement(database& db, sqlite3_stmt* s) : db_(&db), s_(s) {}
  ~statement() { sqlite3_finalize(s_); }
  statement(statement&& o) noexcept : db_(o.db_), s_(o.s_) { o.s_ = nullptr; }
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;
  statement& operator=(statement&&) = delete;

  // Parameters are numbered from 1, in the order of the "?" in the text.
  statement& bind(int i, std::string_view text);
  statement& bind(int i, std::span<const std::uint8_t> blob);
  statement& bind(int i, std::int64_t v);

  // Steps once: true while a row is there.
  bool step();
  // Steps a statement that returns no row.
  void run();
  void reset();

  std::int64_t integer(int col) const;
  std::string text(int col) const;
  std::vector<std::uint8_t> blob(int col) const;
  bool is_null(int col) const;

 private:
  database* db_;
  sqlite3_stmt* s_;
};

}  // namespace zkq::sqlite
