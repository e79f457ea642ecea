// Small RAII layer over libpq: a connection and a result, every statement
// sent with its values as parameters, and a deadline over connecting and
// the statements that follow (the caller renews it per unit of work), so
// that a database that is down or stuck ends a request with an error
// instead of a hang.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"

namespace zkq::pq {

using clock = std::chrono::steady_clock;

// Every failure: a one-line message, and the server's SQLSTATE when it sent
// one (serialisation failures are "40001", deadlocks "40P01"). A store_error,
// so that nothing else leaves the store.
class error : public store_error {
 public:
  enum class kind {
    connect,  // could not connect or authenticate
    timeout,  // the deadline passed; the connection is unusable
    lost,     // the connection broke during a statement
    server,   // the server refused or failed the statement
    usage,    // a result was read as something it is not
  };
  error(kind k, std::string message, std::string sqlstate = {})
      : store_error(std::move(message)), kind_(k), sqlstate_(std::move(sqlstate)) {}
  kind what_kind() const { return kind_; }
  const std::string& sqlstate() const { return sqlstate_; }
  // A concurrent transaction won; running the transaction again may succeed.
  bool retryable() const { return sqlstate_ == "40001" || sqlstate_ == "40P01"; }

 private:
  kind kind_;
  std::string sqlstate_;
};

// Values of one statement, in order ($1, $2, ...). Text values are sent as
// text, byte values in binary (bytea), so no value is ever part of the SQL.
class params {
 public:
  params& text(std::string_view v);
  params& bytes(std::string_view v);
  params& integer(std::int64_t v);
  params& null();
  int size() const { return static_cast<int>(values_.size()); }

 private:
  friend class connection;
  std::vector<std::optional<std::string>> values_;
  std::vector<int> formats_;
};

class result {
 public:
  explicit result(PGresult* r = nullptr) : r_(r) {}
  ~result() { PQclear(r_); }
  result(result&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  result& operator=(result&& o) noexcept;
  result(const result&) = delete;
  result& operator=(const result&) = delete;

  int rows() const { return r_ ? PQntuples(r_) : 0; }
  int columns() const { return r_ ? PQnfields(r_) : 0; }
  // Rows changed by INSERT, UPDATE or DELETE.
  std::int64_t affected() const;
  // The command tag's first word: "COMMIT", or "ROLLBACK" for a COMMIT of a
  // failed transaction.
  std::string_view command() const;
  bool is_null(int row, int col) const;
  // Columns are read in text form; a NULL reads as "".
  std::string_view text(int row, int col) const;
  std::int64_t integer(int row, int col) const;  // throws usage on non-numbers
  // A bytea column (text form, hex) decoded to its bytes.
  std::string bytes(int row, int col) const;

 private:
  friend class connection;
  bool ok() const {
    auto st = PQresultStatus(r_);
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  }
  void check(int row, int col) const;
  PGresult* r_;
};

class connection {
 public:
  // Connects to a libpq connection string or URI. Gives up at the deadline,
  // or earlier when the string's own connect_timeout says so.
  connection(const std::string& conninfo, clock::time_point deadline);
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Runs one statement with its parameters and returns its result; throws
  // error. The deadline of the constructor applies.
  result exec(std::string_view sql, const params& values = {});

  // A new deadline for the statements that follow.
  void set_deadline(clock::time_point deadline) { deadline_ = deadline; }

  // Whether a transaction is open (or failed and not yet rolled back).
  bool in_transaction() const;
  PGconn* get() const { return c_.get(); }

  // libpq's notices (the server's NOTICE, WARNING, DEBUG messages and
  // libpq's own) never reach standard error, which is the server's one
  // line: they are appended to the file at `path`, one line each, from now
  // on and those kept since connecting; without a log they are dropped.
  // A log that cannot be opened drops them too.
  void log_notices_to(const std::string& path);

 private:
  struct finish {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  void wait(bool for_read, bool for_write, const char* what);
  static void on_notice(void* self, const char* message);
  void notice(const char* message);
  struct log_file {
    log_file() = default;
    log_file(const log_file&) = delete;
    log_file& operator=(const log_file&) = delete;
    ~log_file();
    int fd = -1;
  };
  // Before the connection, so that they outlive it.
  log_file log_;
  std::string held_;  // notices before a log was named, bounded

  // Owned from the first moment: a constructor that throws still frees it.
  std::unique_ptr<PGconn, finish> c_;
  clock::time_point deadline_;
  bool broken_ = false;
};

// Whether a --store value looks like a database rather than a folder: it
// starts with a URI scheme ("postgresql://", "postgres://", or any other
// "name://") or with a keyword and "=" ("host=... dbname=..."). Whether it
// parses is not asked: a string that was meant for libpq is never taken
// for a folder.
bool is_conninfo(const std::string& s);
// Why s cannot be used as a store's connection string, or "" when it can:
// it must parse, and must not carry a password (that belongs in PGPASSFILE,
// PGPASSWORD or a service file, never on a command line). The reason never
// quotes s.
std::string conninfo_problem(const std::string& s);

}  // namespace zkq::pq
