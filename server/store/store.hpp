// Storage behind zkqvrctl: one interface, one implementation per database.
// The command layer sees only this header, so a backend is added by
// implementing `store` and `report_store` and naming it in open.cpp.
//
// Rules every backend keeps:
// - Every method runs inside a transaction opened with begin(); reads may use
//   a read transaction, changes need a write one. A transaction that is not
//   committed changes nothing (the guard below rolls it back).
// - Values are bound as parameters, never pasted into statement text.
// - A store that cannot be read or written (damaged, missing, locked past the
//   busy timeout) throws store_error with a one-line message; a broken rule
//   of the data (a name taken twice) throws conflict_error. Nothing else
//   escapes.
// - Texts are byte strings; a backend keeps every byte it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zkq {

class store_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A uniqueness rule would be broken (a user name or number, a device name
// already taken, a removed user's number).
class conflict_error : public store_error {
 public:
  using store_error::store_error;
};

struct user {
  std::int32_t userid = 0;
  std::string name;
  std::string password_hash;  // encoded salted slow hash, never the password
};

// The login throttle of one user name (known or not) from one client
// address.
struct login_attempts {
  std::int32_t failures = 0;     // attempts since the last good one
  std::int64_t next_try_ms = 0;  // the next attempt is not checked before this
};

// A login session. `key` is a digest of the two tokens handed to the client;
// the tokens themselves are not stored.
struct session {
  std::string key;
  std::int32_t userid = 0;
  std::string username;
  std::string clientip;
  std::int64_t expires = 0;  // seconds since the epoch; valid while now < expires
};

struct document {
  std::string path;       // the document's full path on the client's side
  std::string directory;  // the path up to its last separator (directory_of)
  std::string device;
  std::string filecode;
  std::int32_t copyno = 0;
  std::uint32_t filesize = 0;
  std::string ident;
  std::int32_t aux_value = 0;
  std::vector<std::uint8_t> data1;  // passed through to the client, at most 512 bytes
  std::vector<std::uint8_t> data2;  // at most 616 bytes
};

// Wipe states a device moves through.
enum wipe_state : std::int32_t {
  wipe_none = 0,
  wipe_requested = 1,
  wipe_in_progress = 2,
  wipe_done = 3,
  wipe_cancelled = 4,
};

struct device {
  std::string devname;
  std::int32_t dev_value = 0;
  std::int32_t wipe_state = wipe_none;
  std::int32_t wipe_arg = 0;  // the argument of the last wipe request
};

// A request to wipe one file on a client.
struct file_wipe {
  std::int64_t id = 0;  // set by the store
  std::string path;
  std::int32_t userid = 0;
  std::string clientip;
  std::int64_t requested = 0;  // seconds since the epoch
};

// A row of the journal table tabqvr_jour.
struct journal_entry {
  std::int64_t id = 0;  // set by the store, increasing
  std::int32_t userid = 0;
  std::int64_t timestamp = 0;  // the server's time, seconds since the epoch
  std::string clientip;
  std::string filecode;
  std::int32_t copyno = 0;
  std::string ident;
  std::int32_t operation = 0;
  std::string thumbprint;
};

// A row of the configuration table tabqvr_config.
struct config_entry {
  std::string name;
  std::string value;
};

enum class txn_mode { read, write };

// Produced reports. Every report belongs to the user who asked for it and
// is named "<stem>-<owner>-<unique part>.csv" (report_name_owner); a name not
// of that form, or not made by create(), is simply not found.
class report_store {
 public:
  virtual ~report_store() = default;
  // Keeps `content` under a new name that no other report has or will have
  // and returns that name, or nothing when `owner` already holds `limit`
  // reports. `now` (seconds since the epoch) is its time of making, as
  // prune() reads it. The report is complete once the name is returned.
  virtual std::optional<std::string> create(std::string_view stem, std::int32_t owner,
                                            std::int64_t now, std::size_t limit,
                                            std::string_view content) = 0;
  // Up to `length` bytes from `offset` (none past the end); nothing when there
  // is no such report.
  virtual std::optional<std::vector<std::uint8_t>> read(std::string_view name, std::uint64_t offset,
                                                        std::size_t length) = 0;
  // Removes the report; false when there was none.
  virtual bool remove(std::string_view name) = 0;
  // Removes the reports made before `cutoff` and what runs that died left
  // half-written; returns how many it removed.
  virtual std::size_t prune(std::int64_t cutoff) = 0;
};

// The name of a new report of `owner`: "<stem>-<owner>-<20 random
// characters>.csv". Stems are lower-case letters.
std::string new_report_name(std::string_view stem, std::int32_t owner);
// The owner of a name of that form; nothing for any other name.
std::optional<std::int32_t> report_name_owner(std::string_view name);

class store {
 public:
  virtual ~store() = default;

  // ---- transactions
  // One transaction at a time per store object; a write transaction takes
  // the write lock at once, so it never fails half-way for lock upgrades.
  virtual void begin(txn_mode mode) = 0;
  virtual void commit() = 0;
  virtual void rollback() noexcept = 0;

  // ---- server settings (not the service's configuration table)
  virtual std::optional<std::string> setting(std::string_view name) = 0;
  virtual void set_setting(std::string_view name, std::string_view value) = 0;

  // ---- users
  virtual std::optional<user> find_user(std::string_view name) = 0;
  // conflict_error when the name or the number is taken.
  virtual void add_user(const user& u) = 0;
  // One more than the highest user number ever given (removed users'
  // included), at least 1.
  virtual std::int32_t next_userid() = 0;
  // In name order.
  virtual std::vector<user> users() = 0;
  // Removes the user and ends their sessions; their number is never given
  // again (add_user refuses it). False when there was no such user.
  virtual bool remove_user(std::string_view name) = 0;
  // False when there is no such user.
  virtual bool set_password_hash(std::string_view name, std::string_view hash) = 0;

  // ---- login throttle; in a write transaction, reading locks the counter
  // until the end of the transaction
  virtual login_attempts find_login_attempts(std::string_view name, std::string_view address) = 0;
  // A counter set to zero failures is dropped.
  virtual void set_login_attempts(std::string_view name, std::string_view address,
                                  const login_attempts& a) = 0;
  // Drops the counters whose next_try_ms is before `before_ms`.
  virtual void forget_login_attempts(std::int64_t before_ms) = 0;

  // ---- sessions
  virtual void add_session(const session& s) = 0;
  virtual std::optional<session> find_session(std::string_view key) = 0;
  // Drops the sessions with expires <= now.
  virtual void purge_sessions(std::int64_t now) = 0;
  // In user name, then expiry order.
  virtual std::vector<session> sessions() = 0;
  // Ends the sessions of that user, or every session when there is no name;
  // returns how many were ended.
  virtual std::int64_t end_sessions(std::optional<std::string_view> username) = 0;

  // ---- documents; lists are in the order of their paths
  virtual void add_document(const document& d) = 0;
  virtual std::vector<document> documents_in(std::string_view directory) = 0;
  virtual std::vector<document> documents_on(std::string_view device) = 0;
  virtual std::optional<document> document_with_ident(std::string_view ident) = 0;
  virtual void for_each_document(const std::function<void(const document&)>& f) = 0;

  // ---- devices; lists are in the order of their names
  // conflict_error when the name is taken.
  virtual void add_device(const device& d) = 0;
  virtual std::optional<device> find_device(std::string_view devname) = 0;
  virtual std::vector<device> devices() = 0;
  virtual void set_wipe(std::string_view devname, std::int32_t state, std::int32_t arg) = 0;

  // ---- file wipes; add returns the new request's id (1 or more), the list
  // is in id order
  virtual std::int64_t add_file_wipe(const file_wipe& w) = 0;
  virtual std::vector<file_wipe> file_wipes() = 0;

  // ---- journal; add returns the new row's id (1 or more), rows in id order
  virtual std::int64_t add_journal(const journal_entry& e) = 0;
  virtual void for_each_journal(const std::function<void(const journal_entry&)>& f) = 0;

  // ---- configuration; put replaces the value of that name
  virtual void put_config(std::string_view name, std::string_view value) = 0;
  virtual std::vector<config_entry> config() = 0;

  // ---- reports (outside transactions: a report is complete or absent)
  virtual report_store& reports() = 0;
};

// Runs a transaction: rolled back unless commit() is reached.
class transaction {
 public:
  transaction(store& s, txn_mode mode) : s_(s) { s_.begin(mode); }
  ~transaction() {
    if (open_) s_.rollback();
  }
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;
  void commit() {
    s_.commit();
    open_ = false;
  }

 private:
  store& s_;
  bool open_ = true;
};

// The directory part of a client path: everything before its last "/" or
// "\", without trailing separators; "" when it has none.
std::string directory_of(std::string_view path);
// A directory as the client names it, in the form directory_of gives: without
// trailing separators.
std::string directory_key(std::string_view directory);

// Creates a new store at `location` (for SQLite a directory, made if missing;
// refused when it already holds a store) or opens an existing one.
std::unique_ptr<store> create_store(const std::string& location);
std::unique_ptr<store> open_store(const std::string& location);

}  // namespace zkq
