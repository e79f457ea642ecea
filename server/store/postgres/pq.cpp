/*
 * Drives one libpq connection without blocking calls: statements go out with separate parameters,
 * replies are collected, and each pause for the socket is a poll bounded by a deadline. The
 * constructor polls the handshake to its end and then turns on non-blocking mode, which the send
 * loop in exec depends on. exec and the constructor share wait, which marks the connection broken
 * on a timeout or a dead socket; from then on exec refuses to run. Server notices are held in
 * memory until log_notices_to opens a file. Two free functions at the end examine a connection
 * string before it is used.
 */
#include "store/postgres/pq.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>

namespace zkq::pq {

namespace {

// libpq's messages end in a line feed and may span lines ("\n\tIs the server
// running..."); one line is what the caller prints.
std::string one_line(const char* msg) {
  // Runs of line feeds, returns and tabs become one space, and those at either end vanish:
  // "down\n\tretry?\n" gives "down retry?". A null or blank message yields the fixed text at the
  // end, so an error is not left without words.
  std::string out;
  for (const char* p = msg ? msg : ""; *p; ++p) {
    if (*p == '\n' || *p == '\r' || *p == '\t') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += *p;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out.empty() ? std::string("unknown libpq error") : out;
}

struct options_deleter {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};
using options_ptr = std::unique_ptr<PQconninfoOption, options_deleter>;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// values_ and formats_ grow together, one entry each per parameter, because exec hands both to
// libpq as parallel arrays. Format 0 is text and 1 is binary.
params& params::text(std::string_view v) {
  values_.emplace_back(std::string(v));
  formats_.push_back(0);
  return *this;
}

params& params::bytes(std::string_view v) {
  values_.emplace_back(std::string(v));
  formats_.push_back(1);
  return *this;
}

params& params::integer(std::int64_t v) { return text(std::to_string(v)); }

params& params::null() {
  values_.emplace_back(std::nullopt);
  formats_.push_back(0);
  return *this;
}

result& result::operator=(result&& o) noexcept {
  if (this != &o) {
    PQclear(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}

// The count arrives as text, and is empty for commands that have none; from_chars then leaves v at
// 0.
std::int64_t result::affected() const {
  const char* n = r_ ? PQcmdTuples(r_) : "";
  std::int64_t v = 0;
  std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}

// "INSERT 0 1" gives "INSERT"; a tag without a space is returned whole, since substr accepts npos.
// The view points into the result and dies with it.
std::string_view result::command() const {
  std::string_view tag = r_ ? PQcmdStatus(r_) : "";
  return tag.substr(0, tag.find(' '));
}

// An empty result has 0 rows, so every index throws here and the readers below do not reach libpq
// with a null r_.
void result::check(int row, int col) const {
  if (row < 0 || row >= rows() || col < 0 || col >= columns()) {
    throw error(error::kind::usage,
                "result has no row " + std::to_string(row) + " column " + std::to_string(col));
  }
}

bool result::is_null(int row, int col) const {
  check(row, col);
  return PQgetisnull(r_, row, col) != 0;
}

// The view borrows the result's memory: copy it before the result is destroyed or assigned to.
std::string_view result::text(int row, int col) const {
  check(row, col);
  return {PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col))};
}

// The whole text must be a number that fits 64 bits. "12a", an overflow and a NULL (read as "")
// all throw; test is_null first where NULL is possible.
std::int64_t result::integer(int row, int col) const {
  auto t = text(row, col);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) {
    throw error(error::kind::usage, "column " + std::to_string(col) + " is not an integer");
  }
  return v;
}

// "\x4a6f" has 6 characters, so 6 / 2 - 1 = 2 bytes are reserved and "Jo" comes out. "\x" alone is
// an empty value, while a NULL reads as "" and throws.
std::string result::bytes(int row, int col) const {
  auto t = text(row, col);
  if (!t.starts_with("\\x") || t.size() % 2 != 0) {
    throw error(error::kind::usage, "column " + std::to_string(col) + " is not bytea in hex form");
  }
  std::string out;
  out.reserve(t.size() / 2 - 1);
  for (std::size_t i = 2; i < t.size(); i += 2) {
    int hi = hex_value(t[i]), lo = hex_value(t[i + 1]);
    if (hi < 0 || lo < 0) throw error(error::kind::usage, "bad hex digit in bytea column");
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

connection::connection(const std::string& conninfo, clock::time_point deadline)
    : deadline_(deadline) {
  // expand_dbname: the one dbname value is the whole connection string.
  const char* keys[] = {"dbname", "application_name", nullptr};
  // Later keys override earlier ones, so this application_name wins over one given inside the
  // connection string.
  const char* vals[] = {conninfo.c_str(), "zkqvrctl", nullptr};
  c_.reset(PQconnectStartParams(keys, vals, 1));
  if (c_ == nullptr) throw error(error::kind::connect, "out of memory starting a connection");
  // Before anything is sent: the server's notices during start-up as well.
  PQsetNoticeProcessor(c_.get(), &connection::on_notice, this);
  if (PQstatus(c_.get()) == CONNECTION_BAD) {
    throw error(error::kind::connect,
                "cannot connect to the database: " + one_line(PQerrorMessage(c_.get())));
  }
  // PQconnectPoll ignores connect_timeout; honour it here.
  options_ptr opts(PQconninfo(c_.get()));
  for (auto* o = opts.get(); o && o->keyword; ++o) {
    if (std::string_view(o->keyword) == "connect_timeout" && o->val && *o->val) {
      int secs = 0;
      std::from_chars(o->val, o->val + std::char_traits<char>::length(o->val), secs);
      // The timeout can shorten the deadline but not extend it: 5 against 30 seconds left gives 5.
      // Zero or unreadable values change nothing. The shortened deadline also governs later
      // statements until set_deadline replaces it.
      if (secs > 0) deadline_ = std::min(deadline_, clock::now() + std::chrono::seconds(secs));
    }
  }
  // libpq asks callers to begin as if the last poll had said "writing", hence the first state.
  for (PostgresPollingStatusType st = PGRES_POLLING_WRITING;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) {
      throw error(error::kind::connect,
                  "cannot connect to the database: " + one_line(PQerrorMessage(c_.get())));
    }
    // A timeout or lost socket during the handshake is rethrown as kind connect, so callers see
    // one kind for every failed connection attempt.
    try {
      wait(st == PGRES_POLLING_READING, st == PGRES_POLLING_WRITING, "connecting");
    } catch (const error& e) {
      throw error(error::kind::connect, "cannot connect to the database: " + std::string(e.what()));
    }
    st = PQconnectPoll(c_.get());
  }
  if (PQsetnonblocking(c_.get(), 1) != 0) {
    throw error(error::kind::connect, one_line(PQerrorMessage(c_.get())));
  }
}

void connection::wait(bool for_read, bool for_write, const char* what) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - clock::now());
    if (left.count() <= 0) {
      // A late reply could otherwise be taken for the answer to the next statement, so a timeout
      // ends the use of this connection.
      broken_ = true;
      throw error(error::kind::timeout,
                  std::string("the database did not answer in time (") + what + ")");
    }
    // The socket is fetched on each pass because libpq may switch to another one while connecting,
    // for instance when it tries the next host.
    pollfd p{PQsocket(c_.get()),
             static_cast<short>((for_read ? POLLIN : 0) | (for_write ? POLLOUT : 0)), 0};
    if (p.fd < 0) {
      broken_ = true;
      throw error(error::kind::lost, "the database connection is closed");
    }
    // left is cut down to whole milliseconds; adding 1 makes poll sleep past the deadline rather
    // than spin just before it. The cap keeps the value within int, and a longer wait simply goes
    // round the loop again.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
    if (n > 0) return;
    if (n < 0 && errno != EINTR) {
      broken_ = true;
      throw error(error::kind::lost, "poll on the database connection failed");
    }
  }
}

result connection::exec(std::string_view sql, const params& values) {
  if (broken_) throw error(error::kind::lost, "the database connection is no longer usable");
  std::vector<const char*> ptrs;
  std::vector<int> lengths;
  for (const auto& v : values.values_) {
    // A null pointer means SQL NULL, whereas an empty string keeps a real pointer and stays an
    // empty value. The pointers borrow from values, which must outlive the send.
    ptrs.push_back(v ? v->data() : nullptr);
    lengths.push_back(v ? static_cast<int>(v->size()) : 0);
  }
  std::string stmt(sql);
  // The null type list lets the server infer parameter types. The final 0 asks for text results,
  // which integer and bytes rely on.
  if (!PQsendQueryParams(c_.get(), stmt.c_str(), values.size(), nullptr, ptrs.data(),
                         lengths.data(), values.formats_.data(), 0)) {
    broken_ = PQstatus(c_.get()) == CONNECTION_BAD;
    throw error(broken_ ? error::kind::lost : error::kind::server,
                one_line(PQerrorMessage(c_.get())));
  }
  auto consume = [&] {
    if (!PQconsumeInput(c_.get())) {
      broken_ = true;
      throw error(error::kind::lost,
                  "the database connection broke: " + one_line(PQerrorMessage(c_.get())));
    }
  };
  // Send everything, reading meanwhile so that the server never blocks on
  // a full socket of ours.
  for (;;) {
    int f = PQflush(c_.get());
    if (f == 0) break;
    if (f < 0) {
      broken_ = true;
      throw error(error::kind::lost,
                  "the database connection broke: " + one_line(PQerrorMessage(c_.get())));
    }
    wait(true, true, "sending");
    consume();
  }
  // One statement gives one result; should there be more, an error among
  // them is what counts.
  result kept;
  // libpq accepts no new statement until PQgetResult has returned null, so the loop drains
  // everything even after an error.
  for (;;) {
    while (PQisBusy(c_.get())) {
      wait(true, false, "waiting for a reply");
      consume();
    }
    result r(PQgetResult(c_.get()));
    if (!r.r_) break;
    // A later result replaces a good one, but the first error stays: ok, error, ok leaves the
    // error.
    if (!kept.r_ || kept.ok()) kept = std::move(r);
  }
  if (!kept.r_) {
    broken_ = PQstatus(c_.get()) == CONNECTION_BAD;
    throw error(broken_ ? error::kind::lost : error::kind::server,
                one_line(PQerrorMessage(c_.get())));
  }
  if (kept.ok()) return kept;
  const char* state = PQresultErrorField(kept.r_, PG_DIAG_SQLSTATE);
  if (PQstatus(c_.get()) == CONNECTION_BAD) broken_ = true;
  // Errors raised by libpq itself carry no SQLSTATE; the empty string then makes retryable()
  // false.
  throw error(broken_ ? error::kind::lost : error::kind::server,
              one_line(PQresultErrorMessage(kept.r_)), state ? state : "");
}

connection::log_file::~log_file() {
  if (fd >= 0) ::close(fd);
}

void connection::on_notice(void* self, const char* message) {
  static_cast<connection*>(self)->notice(message);
}

void connection::notice(const char* message) {
  char stamp[32] = "";
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (::gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  std::string line =
      std::string(stamp) + " zkqvrctl[" + std::to_string(::getpid()) + "] " + one_line(message);
  line += '\n';
  if (log_.fd >= 0) {
    // One write per line: with O_APPEND, lines of several processes do not
    // mix.
    (void)!::write(log_.fd, line.data(), line.size());
  } else if (held_.size() + line.size() <= 65536) {
    // Past the bound a line is dropped whole, so the held text contains no half lines.
    held_ += line;
  }
}

void connection::log_notices_to(const std::string& path) {
  // The first log that opens is kept for the life of the connection; later calls do nothing.
  if (log_.fd >= 0 || path.empty()) return;
  log_.fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (log_.fd < 0) {
    held_.clear();
    return;
  }
  // Held lines go out before any new notice, which keeps the log in order of arrival.
  if (!held_.empty()) (void)!::write(log_.fd, held_.data(), held_.size());
  held_.clear();
}

bool connection::in_transaction() const {
  auto st = PQtransactionStatus(c_.get());
  // ACTIVE covers a statement still running, such as one abandoned at a timeout. A broken
  // connection reports an unknown status and gives false.
  return st == PQTRANS_INTRANS || st == PQTRANS_INERROR || st == PQTRANS_ACTIVE;
}

bool is_conninfo(const std::string& s) {
  // A URI: a scheme ("postgresql://"; any other is refused later, not made
  // a folder).
  std::size_t i = 0;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (i < s.size() && letter(s[i])) {
    while (i < s.size() &&
           (letter(s[i]) || digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) {
      ++i;
    }
    // i can equal s.size() here; compare then sees an empty piece and returns nonzero instead of
    // throwing.
    if (s.compare(i, 3, "://") == 0) return true;
  }
  // Keyword form: the first word, after white space, is a keyword and "=".
  i = s.find_first_not_of(" \t\n\r\f\v");
  if (i == std::string::npos || !(letter(s[i]) || s[i] == '_')) return false;
  while (i < s.size() && (letter(s[i]) || digit(s[i]) || s[i] == '_')) ++i;
  i = s.find_first_not_of(" \t\n\r\f\v", i);
  // Spaces before the sign are allowed, so "host = db" is a connection string, while "./data"
  // fails at its first character.
  return i != std::string::npos && s[i] == '=';
}

std::string conninfo_problem(const std::string& s) {
  char* err = nullptr;
  options_ptr opts(PQconninfoParse(s.c_str(), &err));
  if (!opts) {
    // libpq's reason quotes the string, password and all: it is not passed
    // on.
    PQfreemem(err);
    return "the --store value looks like a database connection string but does not parse "
           "(check its quoting, keywords and percent-encoding)";
  }
  for (auto* o = opts.get(); o->keyword; ++o) {
    // PQconninfoParse reports what the string itself sets, not the environment, so PGPASSWORD does
    // not trigger this. A password inside a URI lands in the same option and is refused too.
    if (std::string_view(o->keyword) == "password" && o->val) {
      return "the database connection string must not hold a password; use PGPASSFILE, "
             "PGPASSWORD or a service file";
    }
  }
  return {};
}

}  // namespace zkq::pq
