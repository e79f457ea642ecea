// The SQLite backend. WAL mode lets readers run beside the one writer, and
// the busy timeout makes concurrent writers wait their turn; write
// transactions start IMMEDIATE, so a transaction never has to upgrade its
// lock half-way (which the busy handler cannot wait out).
#include "store/sqlite/sqlite_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "store/sqlite/sqlite.hpp"

namespace zkq {

namespace {

constexpr const char* schema_version = "2";

constexpr const char* schema = R"sql(
CREATE TABLE meta(name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE settings(name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE users(
  userid INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL);
CREATE TABLE sessions(
  key TEXT PRIMARY KEY,
  userid INTEGER NOT NULL,
  username TEXT NOT NULL,
  clientip TEXT NOT NULL,
  expires INTEGER NOT NULL);
CREATE INDEX sessions_expires ON sessions(expires);
CREATE TABLE documents(
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL,
  directory TEXT NOT NULL,
  device TEXT NOT NULL,
  filecode TEXT NOT NULL,
  copyno INTEGER NOT NULL,
  filesize INTEGER NOT NULL,
  ident TEXT NOT NULL,
  aux_value INTEGER NOT NULL,
  data1 BLOB NOT NULL,
  data2 BLOB NOT NULL);
CREATE INDEX documents_directory ON documents(directory, path);
CREATE INDEX documents_device ON documents(device, path);
CREATE INDEX documents_ident ON documents(ident);
CREATE TABLE devices(
  devname TEXT PRIMARY KEY,
  dev_value INTEGER NOT NULL,
  wipe_state INTEGER NOT NULL,
  wipe_arg INTEGER NOT NULL);
CREATE TABLE file_wipes(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL,
  userid INTEGER NOT NULL,
  clientip TEXT NOT NULL,
  requested INTEGER NOT NULL);
CREATE TABLE tabqvr_jour(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  userid INTEGER NOT NULL,
  timestamp INTEGER NOT NULL,
  clientip TEXT NOT NULL,
  filecode TEXT NOT NULL,
  copyno INTEGER NOT NULL,
  ident TEXT NOT NULL,
  operation INTEGER NOT NULL,
  thumbprint TEXT NOT NULL);
CREATE TABLE tabqvr_config(itemname TEXT PRIMARY KEY, itemvalue TEXT NOT NULL);
)sql";

// What version 2 added to version 1; a version-1 store gets it when opened.
// (Version 1's unused login columns of users stay, with their defaults.)
constexpr const char* schema_2 = R"sql(
CREATE TABLE retired_userids(userid INTEGER PRIMARY KEY);
CREATE TABLE login_attempts(
  name TEXT NOT NULL,
  address TEXT NOT NULL,
  failures INTEGER NOT NULL,
  next_try_ms INTEGER NOT NULL,
  PRIMARY KEY(name, address));
CREATE INDEX login_attempts_next ON login_attempts(next_try_ms);
)sql";

constexpr const char* document_columns =
    "path, directory, device, filecode, copyno, filesize, ident, aux_value, data1, data2";

std::string join(const std::string& dir, const char* name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

document read_document(const sqlite::statement& s) {
  document d;
  d.path = s.text(0);
  d.directory = s.text(1);
  d.device = s.text(2);
  d.filecode = s.text(3);
  d.copyno = static_cast<std::int32_t>(s.integer(4));
  d.filesize = static_cast<std::uint32_t>(s.integer(5));
  d.ident = s.text(6);
  d.aux_value = static_cast<std::int32_t>(s.integer(7));
  d.data1 = s.blob(8);
  d.data2 = s.blob(9);
  return d;
}

device read_device(const sqlite::statement& s) {
  device d;
  d.devname = s.text(0);
  d.dev_value = static_cast<std::int32_t>(s.integer(1));
  d.wipe_state = static_cast<std::int32_t>(s.integer(2));
  d.wipe_arg = static_cast<std::int32_t>(s.integer(3));
  return d;
}

class sqlite_backend final : public store {
 public:
  sqlite_backend(const std::string& dir, bool create)
      : db_(join(dir, sqlite_store::database_name), create),
        reports_(folder_reports(join(dir, sqlite_store::reports_name))) {
    if (create) {
      // The journal mode is kept in the file; it cannot change inside a
      // transaction.
      db_.exec("PRAGMA journal_mode=WAL");
      transaction t(*this, txn_mode::write);
      db_.exec(schema);
      db_.exec(schema_2);
      db_.prepare("INSERT INTO meta(name, value) VALUES('schema', ?)")
          .bind(1, std::string_view(schema_version))
          .run();
      t.commit();
    } else {
      if (read_version() == "1") upgrade_from_1();
      if (read_version() != schema_version) {
        throw store_error("not a store of this version of zkqvrctl");
      }
    }
  }

  std::string read_version() {
    transaction t(*this, txn_mode::read);
    auto s = db_.prepare("SELECT value FROM meta WHERE name = 'schema'");
    std::string v = s.step() ? s.text(0) : std::string();
    s.reset();
    t.commit();
    return v;
  }

  void upgrade_from_1() {
    transaction t(*this, txn_mode::write);
    auto s = db_.prepare("SELECT value FROM meta WHERE name = 'schema'");
    bool still = s.step() && s.text(0) == "1";  // another process may have been first
    s.reset();
    if (still) {
      db_.exec(schema_2);
      db_.prepare("UPDATE meta SET value = ? WHERE name = 'schema'")
          .bind(1, std::string_view(schema_version))
          .run();
    }
    t.commit();
  }

  void begin(txn_mode mode) override {
    db_.exec(mode == txn_mode::write ? "BEGIN IMMEDIATE" : "BEGIN");
  }
  void commit() override { db_.exec("COMMIT"); }
  void rollback() noexcept override {
    if (!sqlite3_get_autocommit(db_.get())) {
      sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }

  std::optional<std::string> setting(std::string_view name) override {
    auto s = db_.prepare("SELECT value FROM settings WHERE name = ?");
    s.bind(1, name);
    if (!s.step()) return std::nullopt;
    return s.text(0);
  }
  void set_setting(std::string_view name, std::string_view value) override {
    db_.prepare(
           "INSERT INTO settings(name, value) VALUES(?, ?) "
           "ON CONFLICT(name) DO UPDATE SET value = excluded.value")
        .bind(1, name)
        .bind(2, value)
        .run();
  }

  std::optional<user> find_user(std::string_view name) override {
    auto s = db_.prepare("SELECT userid, name, password_hash FROM users WHERE name = ?");
    s.bind(1, name);
    if (!s.step()) return std::nullopt;
    return user{static_cast<std::int32_t>(s.integer(0)), s.text(1), s.text(2)};
  }
  void add_user(const user& u) override {
    auto retired = db_.prepare("SELECT 1 FROM retired_userids WHERE userid = ?");
    retired.bind(1, std::int64_t{u.userid});
    if (retired.step()) throw conflict_error("the user number belonged to a removed user");
    db_.prepare("INSERT INTO users(userid, name, password_hash) VALUES(?, ?, ?)")
        .bind(1, std::int64_t{u.userid})
        .bind(2, u.name)
        .bind(3, u.password_hash)
        .run();
  }
  std::int32_t next_userid() override {
    auto s = db_.prepare(
        "SELECT max(coalesce((SELECT max(userid) FROM users), 0),"
        " coalesce((SELECT max(userid) FROM retired_userids), 0))");
    s.step();
    std::int64_t next = std::max<std::int64_t>(s.integer(0), 0) + 1;
    if (next > INT32_MAX) throw store_error("no user number left");
    return static_cast<std::int32_t>(next);
  }
  std::vector<user> users() override {
    auto s = db_.prepare("SELECT userid, name, password_hash FROM users ORDER BY name");
    std::vector<user> out;
    while (s.step()) out.push_back({static_cast<std::int32_t>(s.integer(0)), s.text(1), s.text(2)});
    return out;
  }
  bool remove_user(std::string_view name) override {
    auto u = find_user(name);
    if (!u) return false;
    db_.prepare("INSERT OR IGNORE INTO retired_userids(userid) VALUES(?)")
        .bind(1, std::int64_t{u->userid})
        .run();
    db_.prepare("DELETE FROM sessions WHERE userid = ? OR username = ?")
        .bind(1, std::int64_t{u->userid})
        .bind(2, name)
        .run();
    db_.prepare("DELETE FROM users WHERE userid = ?").bind(1, std::int64_t{u->userid}).run();
    return true;
  }
  bool set_password_hash(std::string_view name, std::string_view hash) override {
    db_.prepare("UPDATE users SET password_hash = ? WHERE name = ?")
        .bind(1, hash)
        .bind(2, name)
        .run();
    return db_.changes() > 0;
  }

  login_attempts find_login_attempts(std::string_view name, std::string_view address) override {
    // A write transaction already holds the database's write lock.
    auto s = db_.prepare(
        "SELECT failures, next_try_ms FROM login_attempts WHERE name = ? AND address = ?");
    s.bind(1, name).bind(2, address);
    if (!s.step()) return {};
    return {static_cast<std::int32_t>(s.integer(0)), s.integer(1)};
  }
  void set_login_attempts(std::string_view name, std::string_view address,
                          const login_attempts& a) override {
    if (a.failures == 0) {
      db_.prepare("DELETE FROM login_attempts WHERE name = ? AND address = ?")
          .bind(1, name)
          .bind(2, address)
          .run();
      return;
    }
    db_.prepare(
           "INSERT INTO login_attempts(name, address, failures, next_try_ms) VALUES(?, ?, ?, ?) "
           "ON CONFLICT(name, address) DO UPDATE SET failures = excluded.failures, "
           "next_try_ms = excluded.next_try_ms")
        .bind(1, name)
        .bind(2, address)
        .bind(3, std::int64_t{a.failures})
        .bind(4, a.next_try_ms)
        .run();
  }
  void forget_login_attempts(std::int64_t before_ms) override {
    db_.prepare("DELETE FROM login_attempts WHERE next_try_ms < ?").bind(1, before_ms).run();
  }

  void add_session(const session& x) override {
    db_.prepare(
           "INSERT INTO sessions(key, userid, username, clientip, expires) VALUES(?, ?, ?, ?, ?)")
        .bind(1, x.key)
        .bind(2, std::int64_t{x.userid})
        .bind(3, x.username)
        .bind(4, x.clientip)
        .bind(5, x.expires)
        .run();
  }
  std::optional<session> find_session(std::string_view key) override {
    auto s =
        db_.prepare("SELECT key, userid, username, clientip, expires FROM sessions WHERE key = ?");
    s.bind(1, key);
    if (!s.step()) return std::nullopt;
    session x;
    x.key = s.text(0);
    x.userid = static_cast<std::int32_t>(s.integer(1));
    x.username = s.text(2);
    x.clientip = s.text(3);
    x.expires = s.integer(4);
    return x;
  }
  void purge_sessions(std::int64_t now) override {
    db_.prepare("DELETE FROM sessions WHERE expires <= ?").bind(1, now).run();
  }
  std::vector<session> sessions() override {
    auto s = db_.prepare(
        "SELECT key, userid, username, clientip, expires FROM sessions "
        "ORDER BY username, expires, key");
    std::vector<session> out;
    while (s.step()) {
      out.push_back(
          {s.text(0), static_cast<std::int32_t>(s.integer(1)), s.text(2), s.text(3), s.integer(4)});
    }
    return out;
  }
  std::int64_t end_sessions(std::optional<std::string_view> username) override {
    if (username) {
      db_.prepare("DELETE FROM sessions WHERE username = ?").bind(1, *username).run();
    } else {
      db_.exec("DELETE FROM sessions");
    }
    return db_.changes();
  }

  void add_document(const document& d) override {
    db_.prepare(std::string("INSERT INTO documents(") + document_columns +
                ") VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, d.path)
        .bind(2, d.directory)
        .bind(3, d.device)
        .bind(4, d.filecode)
        .bind(5, std::int64_t{d.copyno})
        .bind(6, std::int64_t{d.filesize})
        .bind(7, d.ident)
        .bind(8, std::int64_t{d.aux_value})
        .bind(9, std::span<const std::uint8_t>(d.data1))
        .bind(10, std::span<const std::uint8_t>(d.data2))
        .run();
  }
  std::vector<document> documents_in(std::string_view directory) override {
    return documents("WHERE directory = ? ORDER BY path, id", directory);
  }
  std::vector<document> documents_on(std::string_view device) override {
    return documents("WHERE device = ? ORDER BY path, id", device);
  }
  std::optional<document> document_with_ident(std::string_view ident) override {
    auto found = documents("WHERE ident = ? ORDER BY id LIMIT 1", ident);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
  }
  void for_each_document(const std::function<void(const document&)>& f) override {
    auto s = db_.prepare(std::string("SELECT ") + document_columns +
                         " FROM documents ORDER BY path, id");
    while (s.step()) f(read_document(s));
  }

  void add_device(const device& d) override {
    db_.prepare("INSERT INTO devices(devname, dev_value, wipe_state, wipe_arg) VALUES(?, ?, ?, ?)")
        .bind(1, d.devname)
        .bind(2, std::int64_t{d.dev_value})
        .bind(3, std::int64_t{d.wipe_state})
        .bind(4, std::int64_t{d.wipe_arg})
        .run();
  }
  std::optional<device> find_device(std::string_view devname) override {
    auto s = db_.prepare(
        "SELECT devname, dev_value, wipe_state, wipe_arg FROM devices WHERE devname = ?");
    s.bind(1, devname);
    if (!s.step()) return std::nullopt;
    return read_device(s);
  }
  std::vector<device> devices() override {
    auto s = db_.prepare(
        "SELECT devname, dev_value, wipe_state, wipe_arg FROM devices ORDER BY devname");
    std::vector<device> out;
    while (s.step()) out.push_back(read_device(s));
    return out;
  }
  void set_wipe(std::string_view devname, std::int32_t state, std::int32_t arg) override {
    db_.prepare("UPDATE devices SET wipe_state = ?, wipe_arg = ? WHERE devname = ?")
        .bind(1, std::int64_t{state})
        .bind(2, std::int64_t{arg})
        .bind(3, devname)
        .run();
  }

  std::int64_t add_file_wipe(const file_wipe& w) override {
    db_.prepare("INSERT INTO file_wipes(path, userid, clientip, requested) VALUES(?, ?, ?, ?)")
        .bind(1, w.path)
        .bind(2, std::int64_t{w.userid})
        .bind(3, w.clientip)
        .bind(4, w.requested)
        .run();
    return db_.last_rowid();
  }
  std::vector<file_wipe> file_wipes() override {
    auto s =
        db_.prepare("SELECT id, path, userid, clientip, requested FROM file_wipes ORDER BY id");
    std::vector<file_wipe> out;
    while (s.step()) {
      out.push_back({s.integer(0), s.text(1), static_cast<std::int32_t>(s.integer(2)), s.text(3),
                     s.integer(4)});
    }
    return out;
  }

  std::int64_t add_journal(const journal_entry& e) override {
    db_.prepare(
           "INSERT INTO tabqvr_jour(userid, timestamp, clientip, filecode, copyno, ident, "
           "operation, thumbprint) VALUES(?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, std::int64_t{e.userid})
        .bind(2, e.timestamp)
        .bind(3, e.clientip)
        .bind(4, e.filecode)
        .bind(5, std::int64_t{e.copyno})
        .bind(6, e.ident)
        .bind(7, std::int64_t{e.operation})
        .bind(8, e.thumbprint)
        .run();
    return db_.last_rowid();
  }
  void for_each_journal(const std::function<void(const journal_entry&)>& f) override {
    auto s = db_.prepare(
        "SELECT id, userid, timestamp, clientip, filecode, copyno, ident, operation, thumbprint "
        "FROM tabqvr_jour ORDER BY id");
    while (s.step()) {
      journal_entry e;
      e.id = s.integer(0);
      e.userid = static_cast<std::int32_t>(s.integer(1));
      e.timestamp = s.integer(2);
      e.clientip = s.text(3);
      e.filecode = s.text(4);
      e.copyno = static_cast<std::int32_t>(s.integer(5));
      e.ident = s.text(6);
      e.operation = static_cast<std::int32_t>(s.integer(7));
      e.thumbprint = s.text(8);
      f(e);
    }
  }

  void put_config(std::string_view name, std::string_view value) override {
    db_.prepare(
           "INSERT INTO tabqvr_config(itemname, itemvalue) VALUES(?, ?) "
           "ON CONFLICT(itemname) DO UPDATE SET itemvalue = excluded.itemvalue")
        .bind(1, name)
        .bind(2, value)
        .run();
  }
  std::vector<config_entry> config() override {
    auto s = db_.prepare("SELECT itemname, itemvalue FROM tabqvr_config ORDER BY itemname");
    std::vector<config_entry> out;
    while (s.step()) out.push_back({s.text(0), s.text(1)});
    return out;
  }

  report_store& reports() override { return *reports_; }

 private:
  std::vector<document> documents(const char* where, std::string_view key) {
    auto s = db_.prepare(std::string("SELECT ") + document_columns + " FROM documents " + where);
    s.bind(1, key);
    std::vector<document> out;
    while (s.step()) out.push_back(read_document(s));
    return out;
  }

  sqlite::database db_;
  std::unique_ptr<report_store> reports_;
};

}  // namespace

namespace sqlite_store {

std::unique_ptr<store> create(const std::string& dir) {
  if (dir.empty()) throw store_error("no store directory given");
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw store_error("cannot create " + dir + ": " + std::strerror(errno));
  }
  const std::string db = join(dir, database_name);
  // Made here first, exclusively and private: a second init cannot take over
  // a store, and SQLite gives its side files the database's permissions.
  int fd = ::open(db.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) throw store_error("a store already exists in " + dir);
    throw store_error("cannot create " + db + ": " + std::strerror(errno));
  }
  ::close(fd);
  const std::string reports = join(dir, reports_name);
  try {
    if (::mkdir(reports.c_str(), 0700) != 0 && errno != EEXIST) {
      throw store_error("cannot create " + reports + ": " + std::strerror(errno));
    }
    return std::make_unique<sqlite_backend>(dir, true);
  } catch (...) {
    ::unlink(db.c_str());  // no half-made store is left to be taken for a real one
    throw;
  }
}

std::unique_ptr<store> open(const std::string& dir) {
  if (dir.empty()) throw store_error("no store directory given");
  if (!exists(join(dir, database_name))) throw store_error("no store in " + dir);
  return std::make_unique<sqlite_backend>(dir, false);
}

}  // namespace sqlite_store

}  // namespace zkq
