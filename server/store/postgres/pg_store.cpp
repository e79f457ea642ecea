// The PostgreSQL backend. One connection per store object, which for the
// forced command is one request: connect, its transactions, disconnect.
//
// Texts are kept as bytea: the store keeps every byte it is given (a
// database's text type refuses NUL and, in a UTF-8 database, bytes that are
// not UTF-8), and lists come out in byte order, as from the SQLite store.
//
// Concurrency across hosts. Reads run in REPEATABLE READ READ ONLY
// transactions (one snapshot, never a serialisation failure). Writes run in
// READ COMMITTED and lock what they read before changing it, so that two
// hosts never both act on the same old state:
// - a device read in a write transaction first takes one advisory lock for
//   all device wipe states, so concurrent wipe commands run one after the
//   other whatever order they name their devices in (no deadlock possible);
// - a user read in a write transaction locks that user's row (FOR UPDATE);
// - a login counter read in a write transaction is made if missing and
//   locked, so concurrent attempts of one name and address take their slots
//   one at a time;
// - the next user number is taken, and a removed user's number retired,
//   under an advisory lock of their own;
// - a configuration write first takes one advisory lock for the whole
//   table, so batches naming the same items in different orders run one
//   after the other instead of deadlocking on each other's rows, and each
//   batch's items are still written in its own order (the last of a name
//   given twice wins);
// - a report is added under a lock of its own, so that the per-user bound
//   holds.
// A waiting transaction sees the winner's committed state once it gets the
// lock. Rows that must be unique are inserted with ON CONFLICT DO NOTHING,
// so a conflict is reported without aborting the transaction, as it would
// not abort one in SQLite.
#include "store/postgres/pg_store.hpp"

#include <climits>

#include "store/postgres/pq.hpp"

namespace zkq {

namespace {

using pq::params;

// Advisory lock keys: (class, object).
constexpr int lock_class = 0x7a6b71;  // "zkq"
constexpr int lock_wipes = 1;
constexpr int lock_userids = 2;
constexpr int lock_init = 3;
constexpr int lock_reports = 4;
constexpr int lock_config_items = 5;

const char* const schema[] = {
    "CREATE TABLE zkq_schema_version (version integer NOT NULL)",
    "CREATE TABLE zkq_settings (name bytea PRIMARY KEY, value bytea NOT NULL)",
    "CREATE TABLE zkq_users (userid integer PRIMARY KEY, name bytea NOT NULL UNIQUE,"
    " password_hash bytea NOT NULL)",
    "CREATE TABLE zkq_sessions (key bytea PRIMARY KEY, userid integer NOT NULL,"
    " username bytea NOT NULL, clientip bytea NOT NULL, expires bigint NOT NULL)",
    "CREATE INDEX zkq_sessions_expires ON zkq_sessions (expires)",
    "CREATE TABLE zkq_documents (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " path bytea NOT NULL, directory bytea NOT NULL, device bytea NOT NULL,"
    " filecode bytea NOT NULL, copyno integer NOT NULL, filesize bigint NOT NULL,"
    " ident bytea NOT NULL, aux_value integer NOT NULL, data1 bytea NOT NULL,"
    " data2 bytea NOT NULL)",
    "CREATE INDEX zkq_documents_directory ON zkq_documents (directory, path)",
    "CREATE INDEX zkq_documents_device ON zkq_documents (device, path)",
    "CREATE INDEX zkq_documents_ident ON zkq_documents (ident)",
    "CREATE TABLE zkq_devices (devname bytea PRIMARY KEY, dev_value integer NOT NULL,"
    " wipe_state integer NOT NULL, wipe_arg integer NOT NULL)",
    "CREATE TABLE zkq_file_wipes (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " path bytea NOT NULL, userid integer NOT NULL, clientip bytea NOT NULL,"
    " requested bigint NOT NULL)",
    "CREATE TABLE tabqvr_jour (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " userid integer NOT NULL, \"timestamp\" bigint NOT NULL, clientip bytea NOT NULL,"
    " filecode bytea NOT NULL, copyno integer NOT NULL, ident bytea NOT NULL,"
    " operation integer NOT NULL, thumbprint bytea NOT NULL)",
    "CREATE TABLE tabqvr_config (itemname bytea PRIMARY KEY, itemvalue bytea NOT NULL)",
    "CREATE TABLE zkq_reports (name bytea PRIMARY KEY, content bytea NOT NULL,"
    " created bigint NOT NULL)",
    // Uncompressed out-of-line storage lets a piece be read without
    // fetching the whole report.
    "ALTER TABLE zkq_reports ALTER COLUMN content SET STORAGE EXTERNAL",
};

// What version 2 added to version 1; a version-1 store gets it when opened.
// (Version 1's unused login columns of zkq_users stay, with their defaults.)
const char* const schema_2[] = {
    "CREATE TABLE zkq_retired_userids (userid integer PRIMARY KEY)",
    ("CREATE TABLE zkq_login_attempts (name bytea NOT NULL, address bytea NOT NULL,"
     " failures integer NOT NULL, next_try_ms bigint NOT NULL, PRIMARY KEY (name, address))"),
    "CREATE INDEX zkq_login_attempts_next ON zkq_login_attempts (next_try_ms)",
};

constexpr const char* document_columns =
    "path, directory, device, filecode, copyno, filesize, ident, aux_value, data1, data2";
constexpr const char* device_columns = "devname, dev_value, wipe_state, wipe_arg";

std::string_view bytes_of(const std::vector<std::uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

std::vector<std::uint8_t> vector_of(const std::string& s) { return {s.begin(), s.end()}; }

std::int32_t int32_of(const pq::result& r, int row, int col) {
  std::int64_t v = r.integer(row, col);
  if (v < INT32_MIN || v > INT32_MAX) throw store_error("damaged store: number out of range");
  return static_cast<std::int32_t>(v);
}

document read_document(const pq::result& r, int i) {
  document d;
  d.path = r.bytes(i, 0);
  d.directory = r.bytes(i, 1);
  d.device = r.bytes(i, 2);
  d.filecode = r.bytes(i, 3);
  d.copyno = int32_of(r, i, 4);
  std::int64_t size = r.integer(i, 5);
  if (size < 0 || size > UINT32_MAX) throw store_error("damaged store: bad file size");
  d.filesize = static_cast<std::uint32_t>(size);
  d.ident = r.bytes(i, 6);
  d.aux_value = int32_of(r, i, 7);
  d.data1 = vector_of(r.bytes(i, 8));
  d.data2 = vector_of(r.bytes(i, 9));
  return d;
}

device read_device(const pq::result& r, int i) {
  device d;
  d.devname = r.bytes(i, 0);
  d.dev_value = int32_of(r, i, 1);
  d.wipe_state = int32_of(r, i, 2);
  d.wipe_arg = int32_of(r, i, 3);
  return d;
}

// Runs statements, turning libpq's errors into the store's.
class db {
 public:
  explicit db(const std::string& conninfo) : c_(connect(conninfo)) {}

  // Gives what follows (a transaction, or one statement outside one) the
  // whole budget again: a request may wait between its transactions, as a
  // throttled login does.
  void renew() { c_->set_deadline(pq::clock::now() + pg_store::request_budget); }

  pq::result run(std::string_view sql, const params& p = {}) {
    try {
      return c_->exec(sql, p);
    } catch (const pq::error& e) {
      throw store_error(std::string("database: ") + e.what());
    }
  }
  bool in_transaction() const { return c_->in_transaction(); }
  void log_notices_to(const std::string& path) { c_->log_notices_to(path); }
  // Outside a transaction every statement is its own unit of work.
  pq::result run_alone(std::string_view sql, const params& p = {}) {
    if (!in_transaction()) renew();
    return run(sql, p);
  }

 private:
  static std::unique_ptr<pq::connection> connect(const std::string& conninfo) {
    if (auto why = pq::conninfo_problem(conninfo); !why.empty()) throw store_error(why);
    try {
      return std::make_unique<pq::connection>(conninfo,
                                              pq::clock::now() + pg_store::request_budget);
    } catch (const pq::error& e) {
      throw store_error(e.what());
    }
  }
  std::unique_ptr<pq::connection> c_;
};

class pg_reports final : public report_store {
 public:
  explicit pg_reports(db& d) : db_(d) {}

  std::optional<std::string> create(std::string_view stem, std::int32_t owner, std::int64_t now,
                                    std::size_t limit, std::string_view content) override {
    new_report_name(stem, owner);  // refuses a bad stem before anything runs
    // Counting and adding under one lock: two requests of one user at once
    // cannot both take the last place.
    own_transaction t(db_);
    db_.run("SELECT pg_advisory_xact_lock($1, $2)",
            params().integer(lock_class).integer(lock_reports));
    auto held = db_.run("SELECT count(*) FROM zkq_reports WHERE encode(name, 'escape') ~ $1",
                        params().text("^[a-z]+-" + std::to_string(owner) + "-[a-z0-9]+[.]csv$"));
    if (static_cast<std::uint64_t>(held.integer(0, 0)) >= limit) return std::nullopt;
    for (int attempt = 0; attempt < 4; ++attempt) {
      std::string name = new_report_name(stem, owner);
      auto r = db_.run(
          "INSERT INTO zkq_reports (name, content, created) VALUES ($1, $2, $3)"
          " ON CONFLICT DO NOTHING",
          params().bytes(name).bytes(content).integer(now));
      if (r.affected() == 1) {
        t.commit();
        return name;
      }
    }
    throw store_error("cannot find a free report name");
  }

  std::optional<std::vector<std::uint8_t>> read(std::string_view name, std::uint64_t offset,
                                                std::size_t length) override {
    if (!report_name_owner(name)) return std::nullopt;
    // substring counts from 1 and takes int; no report reaches 2 GiB (bytea
    // holds at most 1 GiB), so a larger offset is past every end.
    const std::uint64_t from = std::min<std::uint64_t>(offset, INT32_MAX - 1) + 1;
    const std::size_t count = std::min<std::size_t>(length, INT32_MAX);
    auto r = db_.run_alone(
        "SELECT substring(content FROM $2::integer FOR $3::integer) FROM zkq_reports"
        " WHERE name = $1",
        params()
            .bytes(name)
            .integer(static_cast<std::int64_t>(from))
            .integer(static_cast<std::int64_t>(count)));
    if (r.rows() == 0) return std::nullopt;
    if (offset >= static_cast<std::uint64_t>(INT32_MAX)) return std::vector<std::uint8_t>{};
    return vector_of(r.bytes(0, 0));
  }

  bool remove(std::string_view name) override {
    if (!report_name_owner(name)) return false;
    return db_.run_alone("DELETE FROM zkq_reports WHERE name = $1", params().bytes(name))
               .affected() > 0;
  }

  // A report is one row written by one statement: no run leaves half of one.
  std::size_t prune(std::int64_t cutoff) override {
    auto r = db_.run_alone("DELETE FROM zkq_reports WHERE created < $1", params().integer(cutoff));
    return static_cast<std::size_t>(r.affected());
  }

 private:
  // A write transaction of the report store's own, outside the store's.
  class own_transaction {
   public:
    explicit own_transaction(db& d) : db_(d) {
      if (db_.in_transaction()) throw store_error("reports are made outside transactions");
      db_.renew();
      db_.run("BEGIN ISOLATION LEVEL READ COMMITTED, READ WRITE");
    }
    ~own_transaction() {
      if (open_) {
        try {
          db_.run("ROLLBACK");
        } catch (...) {  // a broken connection rolls back on the server's side
        }
      }
    }
    own_transaction(const own_transaction&) = delete;
    own_transaction& operator=(const own_transaction&) = delete;
    void commit() {
      open_ = false;
      if (db_.run("COMMIT").command() != "COMMIT") {
        throw store_error("database: the transaction was rolled back");
      }
    }

   private:
    db& db_;
    bool open_ = true;
  };

  db& db_;
};

class pg_backend final : public store {
 public:
  explicit pg_backend(const std::string& conninfo) : db_(conninfo), reports_(db_) {}

  // Session limits, so that a stuck lock or a client that went away never
  // holds the others up for long; then the schema check.
  void open_existing() {
    auto r = db_.run(
        "SELECT to_regclass('zkq_schema_version') IS NOT NULL,"
        " set_config('lock_timeout', '20s', false),"
        " set_config('idle_in_transaction_session_timeout', '60s', false)");
    if (r.text(0, 0) != "t") {
      throw store_error("no store in this database (run zkqvrctl --store URI init)");
    }
    r = db_.run("SELECT version FROM zkq_schema_version");
    if (r.rows() == 1 && r.integer(0, 0) == 1) upgrade_from_1();
    r = db_.run(
        "SELECT version, (SELECT value FROM zkq_settings WHERE name = $1)"
        " FROM zkq_schema_version",
        params().bytes(pg_store::notice_log_setting));
    if (r.rows() == 1 && !r.is_null(0, 1)) db_.log_notices_to(r.bytes(0, 1));
    if (r.rows() != 1 || r.integer(0, 0) != pg_store::schema_version) {
      throw store_error("not a store of this version of zkqvrctl (schema version " +
                        std::string(r.rows() == 1 ? r.text(0, 0) : "unknown") +
                        ", this one needs " + std::to_string(pg_store::schema_version) + ")");
    }
  }

  void upgrade_from_1() {
    transaction t(*this, txn_mode::write);
    db_.run("SELECT pg_advisory_xact_lock($1, $2)",
            params().integer(lock_class).integer(lock_init));
    auto r = db_.run("SELECT version FROM zkq_schema_version");
    if (r.rows() == 1 && r.integer(0, 0) == 1) {  // another host may have been first
      for (const char* stmt : schema_2) db_.run(stmt);
      db_.run("UPDATE zkq_schema_version SET version = $1",
              params().integer(pg_store::schema_version));
    }
    t.commit();
  }

  void create_new() {
    db_.run("SELECT set_config('lock_timeout', '20s', false)");
    transaction t(*this, txn_mode::write);
    // Two hosts running init at once: the second finds the first's store.
    db_.run("SELECT pg_advisory_xact_lock($1, $2)",
            params().integer(lock_class).integer(lock_init));
    auto found = db_.run("SELECT to_regclass('zkq_schema_version') IS NOT NULL");
    if (found.text(0, 0) == "t") throw store_error("a store already exists in this database");
    for (const char* stmt : schema) db_.run(stmt);
    for (const char* stmt : schema_2) db_.run(stmt);
    db_.run("INSERT INTO zkq_schema_version (version) VALUES ($1)",
            params().integer(pg_store::schema_version));
    t.commit();
  }

  void begin(txn_mode mode) override {
    db_.renew();
    db_.run(mode == txn_mode::write ? "BEGIN ISOLATION LEVEL READ COMMITTED, READ WRITE"
                                    : "BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY");
    mode_ = mode;
    devices_locked_ = false;
    userids_locked_ = false;
    config_locked_ = false;
  }
  void commit() override {
    auto r = db_.run("COMMIT");
    // COMMIT of a transaction that failed on the way rolls it back quietly.
    if (r.command() != "COMMIT") throw store_error("database: the transaction was rolled back");
  }
  void rollback() noexcept override {
    try {
      if (db_.in_transaction()) db_.run("ROLLBACK");
    } catch (...) {  // a broken connection rolls back on the server's side
    }
  }

  std::optional<std::string> setting(std::string_view name) override {
    auto r = db_.run("SELECT value FROM zkq_settings WHERE name = $1", params().bytes(name));
    if (r.rows() == 0) return std::nullopt;
    return r.bytes(0, 0);
  }
  void set_setting(std::string_view name, std::string_view value) override {
    db_.run(
        "INSERT INTO zkq_settings (name, value) VALUES ($1, $2)"
        " ON CONFLICT (name) DO UPDATE SET value = excluded.value",
        params().bytes(name).bytes(value));
  }

  std::optional<user> find_user(std::string_view name) override {
    auto r =
        db_.run(std::string("SELECT userid, name, password_hash FROM zkq_users WHERE name = $1") +
                    (writing() ? " FOR UPDATE" : ""),
                params().bytes(name));
    if (r.rows() == 0) return std::nullopt;
    return user{int32_of(r, 0, 0), r.bytes(0, 1), r.bytes(0, 2)};
  }
  void add_user(const user& u) override {
    auto r = db_.run(
        "INSERT INTO zkq_users (userid, name, password_hash)"
        " SELECT $1::integer, $2::bytea, $3::bytea WHERE NOT EXISTS"
        " (SELECT 1 FROM zkq_retired_userids WHERE userid = $1::integer) ON CONFLICT DO NOTHING",
        params().integer(u.userid).bytes(u.name).bytes(u.password_hash));
    if (r.affected() == 0) throw conflict_error("user name or number already taken");
  }
  std::int32_t next_userid() override {
    if (writing()) lock_user_numbers();
    auto r = db_.run(
        "SELECT greatest(coalesce((SELECT max(userid) FROM zkq_users), 0),"
        " coalesce((SELECT max(userid) FROM zkq_retired_userids), 0), 0) + 1");
    std::int64_t next = r.integer(0, 0);
    if (next > INT32_MAX) throw store_error("no user number left");
    return static_cast<std::int32_t>(next);
  }
  std::vector<user> users() override {
    auto r = db_.run("SELECT userid, name, password_hash FROM zkq_users ORDER BY name");
    std::vector<user> out;
    for (int i = 0; i < r.rows(); ++i)
      out.push_back({int32_of(r, i, 0), r.bytes(i, 1), r.bytes(i, 2)});
    return out;
  }
  bool remove_user(std::string_view name) override {
    // Under the numbers' lock, so that a user added at the same time never
    // takes the number that is being retired.
    lock_user_numbers();
    auto r =
        db_.run("DELETE FROM zkq_users WHERE name = $1 RETURNING userid", params().bytes(name));
    if (r.rows() == 0) return false;
    const std::int32_t id = int32_of(r, 0, 0);
    db_.run("INSERT INTO zkq_retired_userids (userid) VALUES ($1) ON CONFLICT DO NOTHING",
            params().integer(id));
    db_.run("DELETE FROM zkq_sessions WHERE userid = $1 OR username = $2",
            params().integer(id).bytes(name));
    return true;
  }
  bool set_password_hash(std::string_view name, std::string_view hash) override {
    return db_.run("UPDATE zkq_users SET password_hash = $1 WHERE name = $2",
                   params().bytes(hash).bytes(name))
               .affected() > 0;
  }

  login_attempts find_login_attempts(std::string_view name, std::string_view address) override {
    if (writing()) {
      // The row is made first, so that there is a row to lock even for the
      // first attempt of a name: concurrent attempts then take turns.
      db_.run(
          "INSERT INTO zkq_login_attempts (name, address, failures, next_try_ms)"
          " VALUES ($1, $2, 0, 0) ON CONFLICT DO NOTHING",
          params().bytes(name).bytes(address));
    }
    auto r = db_.run(std::string("SELECT failures, next_try_ms FROM zkq_login_attempts"
                                 " WHERE name = $1 AND address = $2") +
                         (writing() ? " FOR UPDATE" : ""),
                     params().bytes(name).bytes(address));
    if (r.rows() == 0) return {};
    return {int32_of(r, 0, 0), r.integer(0, 1)};
  }
  void set_login_attempts(std::string_view name, std::string_view address,
                          const login_attempts& a) override {
    if (a.failures == 0) {
      db_.run("DELETE FROM zkq_login_attempts WHERE name = $1 AND address = $2",
              params().bytes(name).bytes(address));
      return;
    }
    db_.run(
        "INSERT INTO zkq_login_attempts (name, address, failures, next_try_ms)"
        " VALUES ($1, $2, $3, $4) ON CONFLICT (name, address) DO UPDATE"
        " SET failures = excluded.failures, next_try_ms = excluded.next_try_ms",
        params().bytes(name).bytes(address).integer(a.failures).integer(a.next_try_ms));
  }
  void forget_login_attempts(std::int64_t before_ms) override {
    // Rows another attempt holds are left for a later pass: no waiting here.
    db_.run(
        "DELETE FROM zkq_login_attempts WHERE ctid IN (SELECT ctid FROM zkq_login_attempts"
        " WHERE next_try_ms < $1 FOR UPDATE SKIP LOCKED)",
        params().integer(before_ms));
  }

  void add_session(const session& s) override {
    db_.run(
        "INSERT INTO zkq_sessions (key, userid, username, clientip, expires)"
        " VALUES ($1, $2, $3, $4, $5)",
        params()
            .bytes(s.key)
            .integer(s.userid)
            .bytes(s.username)
            .bytes(s.clientip)
            .integer(s.expires));
  }
  std::optional<session> find_session(std::string_view key) override {
    auto r =
        db_.run("SELECT key, userid, username, clientip, expires FROM zkq_sessions WHERE key = $1",
                params().bytes(key));
    if (r.rows() == 0) return std::nullopt;
    session s;
    s.key = r.bytes(0, 0);
    s.userid = int32_of(r, 0, 1);
    s.username = r.bytes(0, 2);
    s.clientip = r.bytes(0, 3);
    s.expires = r.integer(0, 4);
    return s;
  }
  void purge_sessions(std::int64_t now) override {
    db_.run("DELETE FROM zkq_sessions WHERE expires <= $1", params().integer(now));
  }
  std::vector<session> sessions() override {
    auto r = db_.run(
        "SELECT key, userid, username, clientip, expires FROM zkq_sessions"
        " ORDER BY username, expires, key");
    std::vector<session> out;
    for (int i = 0; i < r.rows(); ++i) {
      out.push_back(
          {r.bytes(i, 0), int32_of(r, i, 1), r.bytes(i, 2), r.bytes(i, 3), r.integer(i, 4)});
    }
    return out;
  }
  std::int64_t end_sessions(std::optional<std::string_view> username) override {
    if (username) {
      return db_.run("DELETE FROM zkq_sessions WHERE username = $1", params().bytes(*username))
          .affected();
    }
    return db_.run("DELETE FROM zkq_sessions").affected();
  }

  void add_document(const document& d) override {
    db_.run(std::string("INSERT INTO zkq_documents (") + document_columns +
                ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
            params()
                .bytes(d.path)
                .bytes(d.directory)
                .bytes(d.device)
                .bytes(d.filecode)
                .integer(d.copyno)
                .integer(d.filesize)
                .bytes(d.ident)
                .integer(d.aux_value)
                .bytes(bytes_of(d.data1))
                .bytes(bytes_of(d.data2)));
  }
  std::vector<document> documents_in(std::string_view directory) override {
    return documents("WHERE directory = $1 ORDER BY path, id", directory);
  }
  std::vector<document> documents_on(std::string_view device) override {
    return documents("WHERE device = $1 ORDER BY path, id", device);
  }
  std::optional<document> document_with_ident(std::string_view ident) override {
    auto found = documents("WHERE ident = $1 ORDER BY id LIMIT 1", ident);
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
  }
  void for_each_document(const std::function<void(const document&)>& f) override {
    auto r = db_.run(std::string("SELECT ") + document_columns +
                     " FROM zkq_documents ORDER BY path, id");
    for (int i = 0; i < r.rows(); ++i) f(read_document(r, i));
  }

  void add_device(const device& d) override {
    auto r = db_.run(
        std::string("INSERT INTO zkq_devices (") + device_columns +
            ") VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING",
        params().bytes(d.devname).integer(d.dev_value).integer(d.wipe_state).integer(d.wipe_arg));
    if (r.affected() == 0) throw conflict_error("device name already taken");
  }
  std::optional<device> find_device(std::string_view devname) override {
    lock_devices();
    auto r =
        db_.run(std::string("SELECT ") + device_columns + " FROM zkq_devices WHERE devname = $1",
                params().bytes(devname));
    if (r.rows() == 0) return std::nullopt;
    return read_device(r, 0);
  }
  std::vector<device> devices() override {
    lock_devices();
    auto r =
        db_.run(std::string("SELECT ") + device_columns + " FROM zkq_devices ORDER BY devname");
    std::vector<device> out;
    for (int i = 0; i < r.rows(); ++i) out.push_back(read_device(r, i));
    return out;
  }
  void set_wipe(std::string_view devname, std::int32_t state, std::int32_t arg) override {
    db_.run("UPDATE zkq_devices SET wipe_state = $1, wipe_arg = $2 WHERE devname = $3",
            params().integer(state).integer(arg).bytes(devname));
  }

  std::int64_t add_file_wipe(const file_wipe& w) override {
    auto r = db_.run(
        "INSERT INTO zkq_file_wipes (path, userid, clientip, requested)"
        " VALUES ($1, $2, $3, $4) RETURNING id",
        params().bytes(w.path).integer(w.userid).bytes(w.clientip).integer(w.requested));
    return r.integer(0, 0);
  }

  std::vector<file_wipe> file_wipes() override {
    auto r =
        db_.run("SELECT id, path, userid, clientip, requested FROM zkq_file_wipes ORDER BY id");
    std::vector<file_wipe> out;
    for (int i = 0; i < r.rows(); ++i) {
      out.push_back(
          {r.integer(i, 0), r.bytes(i, 1), int32_of(r, i, 2), r.bytes(i, 3), r.integer(i, 4)});
    }
    return out;
  }

  std::int64_t add_journal(const journal_entry& e) override {
    auto r = db_.run(
        "INSERT INTO tabqvr_jour (userid, \"timestamp\", clientip, filecode, copyno, ident,"
        " operation, thumbprint) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING id",
        params()
            .integer(e.userid)
            .integer(e.timestamp)
            .bytes(e.clientip)
            .bytes(e.filecode)
            .integer(e.copyno)
            .bytes(e.ident)
            .integer(e.operation)
            .bytes(e.thumbprint));
    return r.integer(0, 0);
  }
  void for_each_journal(const std::function<void(const journal_entry&)>& f) override {
    auto r = db_.run(
        "SELECT id, userid, \"timestamp\", clientip, filecode, copyno, ident, operation,"
        " thumbprint FROM tabqvr_jour ORDER BY id");
    for (int i = 0; i < r.rows(); ++i) {
      journal_entry e;
      e.id = r.integer(i, 0);
      e.userid = int32_of(r, i, 1);
      e.timestamp = r.integer(i, 2);
      e.clientip = r.bytes(i, 3);
      e.filecode = r.bytes(i, 4);
      e.copyno = int32_of(r, i, 5);
      e.ident = r.bytes(i, 6);
      e.operation = int32_of(r, i, 7);
      e.thumbprint = r.bytes(i, 8);
      f(e);
    }
  }

  void put_config(std::string_view name, std::string_view value) override {
    lock_config();
    db_.run(
        "INSERT INTO tabqvr_config (itemname, itemvalue) VALUES ($1, $2)"
        " ON CONFLICT (itemname) DO UPDATE SET itemvalue = excluded.itemvalue",
        params().bytes(name).bytes(value));
  }
  std::vector<config_entry> config() override {
    auto r = db_.run("SELECT itemname, itemvalue FROM tabqvr_config ORDER BY itemname");
    std::vector<config_entry> out;
    for (int i = 0; i < r.rows(); ++i) out.push_back({r.bytes(i, 0), r.bytes(i, 1)});
    return out;
  }

  report_store& reports() override { return reports_; }

 private:
  bool writing() const { return mode_ == txn_mode::write && db_.in_transaction(); }

  void lock_user_numbers() {
    if (userids_locked_) return;
    db_.run("SELECT pg_advisory_xact_lock($1, $2)",
            params().integer(lock_class).integer(lock_userids));
    userids_locked_ = true;
  }

  void lock_devices() {
    if (!writing() || devices_locked_) return;
    db_.run("SELECT pg_advisory_xact_lock($1, $2)",
            params().integer(lock_class).integer(lock_wipes));
    devices_locked_ = true;
  }

  void lock_config() {
    if (!writing() || config_locked_) return;
    db_.run("SELECT pg_advisory_xact_lock($1, $2)",
            params().integer(lock_class).integer(lock_config_items));
    config_locked_ = true;
  }

  std::vector<document> documents(const char* where, std::string_view key) {
    auto r = db_.run(std::string("SELECT ") + document_columns + " FROM zkq_documents " + where,
                     params().bytes(key));
    std::vector<document> out;
    for (int i = 0; i < r.rows(); ++i) out.push_back(read_document(r, i));
    return out;
  }

  db db_;
  pg_reports reports_;
  txn_mode mode_ = txn_mode::read;
  bool devices_locked_ = false;
  bool userids_locked_ = false;
  bool config_locked_ = false;
};

}  // namespace

namespace pg_store {

bool names_database(const std::string& location) { return pq::is_conninfo(location); }

std::unique_ptr<store> create(const std::string& conninfo) {
  auto s = std::make_unique<pg_backend>(conninfo);
  s->create_new();
  return s;
}

std::unique_ptr<store> open(const std::string& conninfo) {
  auto s = std::make_unique<pg_backend>(conninfo);
  s->open_existing();
  return s;
}

}  // namespace pg_store

}  // namespace zkq
