// The command layer: reads each command exactly as the client library
// builds it, checks the session tokens, and answers from the store.
#include "core/serve.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/random.hpp"
#include "core/password.hpp"
#include "core/reply.hpp"
#include "core/report.hpp"
#include "core/sql.hpp"
#include "core/wire.hpp"

namespace zkq {

namespace {

// Bad input: answered with one line and no reply; nothing has changed.
class refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void refuse(const std::string& why) { throw refusal(why); }

constexpr std::string_view token_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view reports_prefix = "reports/";
constexpr std::size_t piece_max = 65536;

class real_clock final : public server_clock {
 public:
  std::int64_t now_ms() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  void sleep_ms(std::int64_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

// Text only: tabs are the one control character the library's commands
// carry; anything else below a space, and DEL, is binary input.
void check_text(std::string_view command) {
  if (command.empty()) refuse("empty command");
  if (command.size() >= command_max) refuse("command too long");
  for (unsigned char c : command) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) refuse("command holds binary bytes");
  }
}

bool has_dotdot(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find_first_of("/\\", start);
    if (path.substr(start, end == std::string_view::npos ? end : end - start) == "..") {
      return true;
    }
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

void check_path(std::string_view path) {
  if (path.find('"') != std::string_view::npos) refuse("a path with a double quote");
  if (has_dotdot(path)) refuse("a path with \"..\"");
}

void check_field(std::string_view value, std::size_t width, const char* what) {
  if (!fits(value, width)) refuse(std::string(what) + " longer than its field");
}

std::optional<std::int64_t> decimal(std::string_view s, std::int64_t lo, std::int64_t hi) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  if (s.front() == '+' || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  return v;
}

// The client's address, the first word of SSH_CLIENT; left empty when it is
// not an address or does not fit the record.
std::string client_address(std::string_view ssh_client) {
  std::string_view ip = ssh_client.substr(0, ssh_client.find(' '));
  for (char c : ip) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
              c == '.' || c == ':' || c == '%';
    if (!ok) return "";
  }
  return fits(ip, clientip_width) ? std::string(ip) : std::string();
}

std::string number_reply(std::int64_t n) { return encode_reply(std::to_string(n)); }

std::int64_t session_lifetime(store& s) {
  auto v = s.setting(session_lifetime_setting);
  if (!v) return session_lifetime_default;
  auto n = decimal(*v, 0, std::int64_t{10} * 365 * 24 * 3600);
  if (!n) throw store_error("damaged store: bad setting session_lifetime");
  return *n;
}

struct login_timing {
  std::int64_t unit_ms;      // the first wait
  std::int64_t max_wait_ms;  // an attempt that would wait longer is turned away
};

login_timing login_timing_of(store& s) {
  std::int64_t unit = first_delay_ms;
  if (auto v = s.setting(login_wait_unit_setting)) {
    auto n = decimal(*v, 1, 3600 * 1000);
    if (!n) throw store_error("damaged store: bad setting login_wait_unit_ms");
    unit = *n;
  }
  return {unit, max_wait_ms / first_delay_ms * unit};
}

class handler {
 public:
  handler(store& s, server_clock& clock, std::string client)
      : s_(s), clock_(clock), client_(std::move(client)) {}

  // A line for standard error beside the reply, or nothing.
  const std::string& notice() const { return notice_; }

  std::string run(std::string_view command) {
    if (auto found = match(open_verbs, command)) return (this->*found->what->run)(found->arg);
    std::size_t a = command.find(' ');
    std::size_t b = a == std::string_view::npos ? a : command.find(' ', a + 1);
    if (b == std::string_view::npos) refuse("unknown command");
    authenticate(command.substr(0, a), command.substr(a + 1, b - a - 1));
    auto found = match(session_verbs, command.substr(b + 1));
    if (!found) refuse("unknown command");
    return (this->*found->what->run)(found->arg);
  }

 private:
  // How a verb takes its argument: none (the command is the verb alone), or
  // the rest of the command after the verb and one space.
  enum class shape { none, rest };
  struct verb {
    std::string_view name;
    shape args;
    std::string (handler::*run)(std::string_view arg);
  };
  struct matched {
    const verb* what;
    std::string_view arg;
  };

  // Commands without session tokens (the library sends these two so), and
  // those that follow the tokens of a live session.
  static const verb open_verbs[2];
  static const verb session_verbs[10];

  static std::optional<matched> match(std::span<const verb> verbs, std::string_view command) {
    for (const verb& v : verbs) {
      if (!command.starts_with(v.name)) continue;
      std::string_view after = command.substr(v.name.size());
      if (v.args == shape::none && after.empty()) return matched{&v, {}};
      if (v.args == shape::rest && after.starts_with(' ')) return matched{&v, after.substr(1)};
    }
    return std::nullopt;
  }

  std::int64_t now_s() { return clock_.now_ms() / 1000; }

  void authenticate(std::string_view id, std::string_view code) {
    auto token_ok = [](std::string_view t, std::size_t width) {
      return !t.empty() && fits(t, width) &&
             t.find_first_not_of(token_alphabet) == std::string_view::npos;
    };
    if (!token_ok(id, auth_id_width) || !token_ok(code, auth_code_width)) refuse("not logged in");
    // A session lasts while its user exists under the same name and number.
    transaction t(s_, txn_mode::read);
    auto found = s_.find_session(session_key(id, code));
    auto owner = found ? s_.find_user(found->username) : std::nullopt;
    t.commit();
    if (!found || found->expires <= now_s() || !owner || owner->userid != found->userid) {
      refuse(std::string(session_ended));
    }
    session_ = std::move(*found);
  }

  // ---- login

  std::string login(std::string_view rest) {
    std::size_t sp = rest.find(' ');
    if (sp == std::string_view::npos) refuse("malformed login");
    std::string_view name = rest.substr(0, sp);
    std::string_view password = rest.substr(sp + 1);
    if (name.empty()) refuse("malformed login");
    check_field(name, username_width, "user name");

    // Every attempt takes the next slot of its name and address, one at a
    // time, and counts as a failure from then on (a good login clears the
    // count): attempts made at the same time by different processes queue
    // behind each other, the wait doubling for each. A name nobody has goes
    // through the same, so that the waits do not tell which names exist; the
    // address is part of the key, so that one client cannot lock the user
    // out everywhere else.
    const login_timing timing = login_timing_of(s_);
    const std::int64_t start = clock_.now_ms();
    std::int64_t wait = 0;
    {
      transaction t(s_, txn_mode::write);
      s_.forget_login_attempts(start - forget_attempts_ms);
      login_attempts a = s_.find_login_attempts(name, client_);
      const std::int64_t slot = std::max(start, a.next_try_ms);
      wait = slot - start;
      if (wait > timing.max_wait_ms) {
        t.commit();
        const std::int64_t seconds = (a.next_try_ms - start + 999) / 1000;
        notice_ = "too many failed logins; try again in " + std::to_string(seconds) + " s";
        return encode_reply(std::string_view());  // unchecked; the library answers -1
      }
      if (a.failures < INT32_MAX) ++a.failures;
      a.next_try_ms = std::max(a.next_try_ms, slot + login_delay_ms(a.failures, timing.unit_ms));
      s_.set_login_attempts(name, client_, a);
      t.commit();
    }
    if (wait > 0) clock_.sleep_ms(wait);

    // Read after the wait: the password may have changed meanwhile.
    std::optional<user> u;
    {
      transaction t(s_, txn_mode::read);
      u = s_.find_user(name);
      t.commit();
    }
    if (!verify_password(password, u ? std::string_view(u->password_hash) : "")) {
      return encode_reply(std::string_view());  // the library answers -1
    }

    const std::string auth_id = random_text(auth_id_width - 1, token_alphabet);
    const std::string auth_code = random_text(auth_code_width - 1, token_alphabet);
    const login_record record = wire_login(u->userid, u->name, auth_id, auth_code, client_);
    {
      transaction t(s_, txn_mode::write);
      // A user removed during the check gets no session.
      auto cur = s_.find_user(name);
      if (!cur || cur->userid != u->userid) return encode_reply(std::string_view());
      s_.set_login_attempts(name, client_, {});
      const std::int64_t now = now_s();
      s_.purge_sessions(now);
      s_.add_session({session_key(auth_id, auth_code), u->userid, u->name, client_,
                      now + session_lifetime(s_)});
      t.commit();
    }
    std::vector<std::uint8_t> out;
    append_record(out, record);
    return encode_reply(out);
  }

  // ---- queries

  template <typename F>
  auto read_only(F&& f) {
    transaction t(s_, txn_mode::read);
    auto result = f();
    t.commit();
    return result;
  }

  template <typename Row>
  static std::string records(const std::vector<Row>& rows) {
    std::vector<std::uint8_t> out;
    for (const Row& r : rows) append_record(out, wire(r));
    return encode_reply(out);
  }

  std::string query_device(std::string_view dev) {
    if (dev.empty()) refuse("malformed device query");
    check_field(dev, devname_width, "device");
    return records(read_only([&] { return s_.documents_on(dev); }));
  }

  std::string list_files(std::string_view quoted) {
    // The path is the whole quoted text; it cannot hold a quote itself.
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
      refuse("malformed directory query");
    }
    std::string_view path = quoted.substr(1, quoted.size() - 2);
    check_path(path);
    return records(read_only([&] { return s_.documents_in(directory_key(path)); }));
  }

  std::string query_ident(std::string_view ident) {
    if (ident.empty()) refuse("malformed identifier query");
    check_field(ident, ident_width, "identifier");
    auto doc = read_only([&] { return s_.document_with_ident(ident); });
    if (!doc) return encode_reply(std::string_view());
    return records(std::vector<document>{*doc});
  }

  std::string list_devices(std::string_view) {
    return records(read_only([&] { return s_.devices(); }));
  }

  std::string get_config(std::string_view) {
    return records(read_only([&] { return s_.config(); }));
  }

  // ---- wipes

  struct wipe_target {
    std::string name;
    std::int32_t arg;
  };

  // " name:arg" repeated; a name may hold spaces and colons, so it ends at
  // the first colon that is followed by a whole number and then a space or
  // the end.
  static std::vector<wipe_target> wipe_targets(std::string_view s) {
    std::vector<wipe_target> out;
    while (!s.empty()) {
      if (s.front() != ' ') refuse("malformed device list");
      s.remove_prefix(1);
      bool found = false;
      for (std::size_t colon = s.find(':', 1); colon != std::string_view::npos;
           colon = s.find(':', colon + 1)) {
        std::size_t end = s.find(' ', colon + 1);
        std::string_view num =
            s.substr(colon + 1, end == std::string_view::npos ? end : end - colon - 1);
        if (auto v = decimal(num, INT32_MIN, INT32_MAX)) {
          out.push_back({std::string(s.substr(0, colon)), static_cast<std::int32_t>(*v)});
          s = end == std::string_view::npos ? std::string_view() : s.substr(end);
          found = true;
          break;
        }
      }
      if (!found) refuse("malformed device list");
    }
    return out;
  }

  static std::int32_t next_state(std::string_view verb, std::int32_t state) {
    if (verb == "wipe") return state == wipe_in_progress ? state : wipe_requested;
    if (verb == "progress") {
      if (state == wipe_requested) return wipe_in_progress;
      if (state == wipe_in_progress) return wipe_done;
      return state;
    }
    // cancel
    return state == wipe_requested || state == wipe_in_progress ? wipe_cancelled : state;
  }

  std::string wipe_devices(std::string_view c) {
    std::string_view verb;
    for (std::string_view v : {"wipe", "progress", "cancel"}) {
      if (c.starts_with(v) && c.substr(v.size()).starts_with(' ')) {
        verb = v;
        break;
      }
    }
    if (verb.empty()) refuse("unknown wipe action");
    auto targets = wipe_targets(c.substr(verb.size() + 1));
    for (const auto& t : targets) check_field(t.name, devname_width, "device name");

    std::vector<std::uint8_t> out;
    transaction t(s_, txn_mode::write);
    for (const auto& target : targets) {
      auto d = s_.find_device(target.name);
      if (!d) refuse("unknown device");  // rolls back the ones before
      std::int32_t state = next_state(verb, d->wipe_state);
      std::int32_t arg = verb == "wipe" && state == wipe_requested ? target.arg : d->wipe_arg;
      s_.set_wipe(d->devname, state, arg);
      d->wipe_state = state;
      d->wipe_arg = arg;
      append_record(out, wire(*d));
    }
    t.commit();
    return encode_reply(out);
  }

  std::string wipe_file(std::string_view path) {
    if (path.empty()) refuse("malformed file wipe");
    check_path(path);
    transaction t(s_, txn_mode::write);
    std::int64_t id =
        s_.add_file_wipe({0, std::string(path), session_.userid, session_.clientip, now_s()});
    t.commit();
    return number_reply(id);
  }

  // ---- journal and configuration

  std::string sql(std::string_view text) {
    auto req = parse_sql(text);
    if (!req) refuse("unsupported SQL");
    if (auto* j = std::get_if<journal_entry>(&*req)) {
      if (j->userid != session_.userid) refuse("journal row of another user");
      check_field(j->clientip, clientip_width, "clientip");
      j->clientip = session_.clientip;  // where the session logged in from, not what it claims
      check_field(j->filecode, filecode_width, "filecode");
      check_field(j->ident, ident_width, "ident");
      transaction t(s_, txn_mode::write);
      j->timestamp = now_s();  // "current": the server's clock
      std::int64_t id = s_.add_journal(*j);
      t.commit();
      return number_reply(id);
    }
    const auto& items = std::get<std::vector<config_entry>>(*req);
    for (const auto& item : items) {
      if (item.name.empty()) refuse("configuration item without a name");
      check_field(item.name, itemname_width, "itemname");
      check_field(item.value, itemvalue_width, "itemvalue");
    }
    transaction t(s_, txn_mode::write);
    for (const auto& item : items) s_.put_config(item.name, item.value);
    t.commit();
    return number_reply(static_cast<std::int64_t>(items.size()));
  }

  // ---- reports

  // Every report made first removes the expired ones, so that the folder
  // or table stays bounded without an administrator.
  std::string make_report(std::string_view name) {
    auto content = build_report(s_, name);
    if (!content) refuse("unknown report");
    const report_rules rules = report_rules_of(s_);
    const std::int64_t now = now_s();
    s_.reports().prune(now - rules.lifetime);
    auto file = s_.reports().create(name, session_.userid, now, rules.limit, *content);
    if (!file) {
      refuse("too many undelivered reports (" + std::to_string(rules.limit) +
             "); download them or wait for them to expire");
    }
    return encode_reply(std::string(reports_prefix) + *file);
  }

  std::string download(std::string_view c) {
    std::size_t last = c.rfind(' ');
    std::size_t mid = last == std::string_view::npos || last == 0 ? std::string_view::npos
                                                                  : c.rfind(' ', last - 1);
    if (mid == std::string_view::npos) refuse("malformed download");
    auto offset = decimal(c.substr(mid + 1, last - mid - 1), 0, INT64_MAX);
    auto length = decimal(c.substr(last + 1), 1, piece_max);
    if (!offset || !length) refuse("malformed download");
    auto bytes = s_.reports().read(c.substr(0, mid), static_cast<std::uint64_t>(*offset),
                                   static_cast<std::size_t>(*length));
    if (!bytes) refuse("no such report");
    return encode_reply(*bytes);
  }

  std::string unlink(std::string_view path) {
    if (!path.starts_with(reports_prefix)) refuse("not a report");
    if (!s_.reports().remove(path.substr(reports_prefix.size()))) refuse("no such report");
    return number_reply(0);
  }

  store& s_;
  server_clock& clock_;
  std::string client_;
  session session_;
  std::string notice_;
};

const handler::verb handler::open_verbs[] = {
    {"login", handler::shape::rest, &handler::login},
    {"query device", handler::shape::rest, &handler::query_device},
};
const handler::verb handler::session_verbs[] = {
    {"query localfile", handler::shape::rest, &handler::list_files},
    {"query filewithident", handler::shape::rest, &handler::query_ident},
    {"query localdev", handler::shape::none, &handler::list_devices},
    {"query config", handler::shape::none, &handler::get_config},
    {"query report", handler::shape::rest, &handler::make_report},
    {"cmd wipe dev", handler::shape::rest, &handler::wipe_devices},
    {"cmd wipe file", handler::shape::rest, &handler::wipe_file},
    {"cmd sql", handler::shape::rest, &handler::sql},
    {"sftp download", handler::shape::rest, &handler::download},
    {"cmd unlink", handler::shape::rest, &handler::unlink},
};

}  // namespace

server_clock& system_clock() {
  static real_clock clock;
  return clock;
}

std::int64_t login_delay_ms(std::int32_t failures, std::int64_t unit_ms) {
  if (failures < free_failures) return 0;
  const std::int64_t most = max_delay_ms / first_delay_ms * unit_ms;
  std::int32_t steps = failures - free_failures;
  if (steps >= 15) return most;
  return std::min(most, unit_ms << steps);
}

std::string session_key(std::string_view auth_id, std::string_view auth_code) {
  std::string text(auth_id);
  text.push_back(' ');
  text.append(auth_code);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return hex({digest, n});
}

served serve(store& s, server_clock& clock, std::string_view command, std::string_view ssh_client) {
  try {
    check_text(command);
    handler h(s, clock, client_address(ssh_client));
    std::string reply = h.run(command);
    return {std::move(reply), {}, h.notice()};
  } catch (const refusal& e) {
    return {{}, e.what(), {}};
  } catch (const store_error& e) {
    return {{}, std::string("store: ") + e.what(), {}};
  } catch (const std::bad_alloc&) {
    return {{}, "out of memory", {}};
  } catch (const std::exception& e) {
    return {{}, e.what(), {}};
  }
}

}  // namespace zkq
