/*
 * Holds what one run of the program shares: the output stream, the server and user to work with,
 * and the way a failed library call becomes a message. start() belongs after option parsing and
 * before the other calls, because it reads verbose and loads the settings that server() and
 * login_user() fall back on. login() first tries the identity file and only then asks for a
 * password and hands over to login_as(). A failed library call ends in fail(), which throws and
 * leaves the exit status to main.
 */
#include "context.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace qvr {

context::~context() {
  // out_ begins as stdout, so a context whose start() never ran closes nothing. Any other stream
  // belongs to this object, and copying is deleted so that it is closed once.
  if (out_ != stdout) std::fclose(out_);
}

void context::start() {
  conf_dir_ = configuration_directory();
  setenv_value("CONF_DIR", conf_dir_);
  saved_ = settings::load(conf_dir_);
  // Trace lines are for -v only, and then on standard error.
  setenv_value("QVR_TRACE", verbose ? "on" : "off");
  out_ = take_stdout(verbose);
  client_ = std::make_unique<client_messages>();
}

void context::print(const std::string& text, const json& doc) {
  if (json_output) {
    // The replace handler writes U+FFFD for bytes that are not valid UTF-8; the default handler
    // would throw on them and the result would be lost.
    fmt::print(out_, "{}\n", doc.dump(2, ' ', false, json::error_handler_t::replace));
  } else {
    // Text goes out as it stands, so the caller supplies the final newline.
    fmt::print(out_, "{}", text);
  }
  std::fflush(out_);
  printed_ = true;
}

void context::warn(const std::string& text) { fmt::print(stderr, "qvr: {}\n", text); }

void context::note(const std::string& text) {
  if (verbose) fmt::print(stderr, "qvr: {}\n", text);
}

server_address context::server() {
  // Host and port fall back separately: --port 2222 with saved values alpha and 22 gives alpha and
  // 2222. An option given as an empty string counts as not given.
  std::string h = host.empty() ? saved_.host : host;
  std::string p = port.empty() ? saved_.port : port;
  if (h.empty() || p.empty()) {
    throw usage_error(
        "no server: give --host and --port, or set them once with "
        "\"qvr config-server HOST PORT\"");
  }
  return {h, p};
}

std::string context::login_user() {
  std::string u = user.empty() ? saved_.user : user;
  if (u.empty()) throw usage_error("no user: give --user, or log in once with \"qvr login USER\"");
  return u;
}

std::string context::identity_file(const std::string& name) const {
  return conf_dir_ + "/id-" + name;
}

std::string context::password(const std::string& for_user) {
  std::optional<std::string> pw;
  if (password_stdin) {
    pw = read_line_from_stdin();
    if (!pw) throw usage_error("--password-stdin: standard input held no line");
  } else {
    pw = read_secret_from_terminal(fmt::format("Password for {}: ", for_user));
    if (!pw) {
      throw usage_error(
          "no terminal to ask for the password: pass it on standard input with "
          "--password-stdin");
    }
  }
  // *pw is not itself a local variable, so without std::move the password would be copied into the
  // result.
  return std::move(*pw);
}

// Sets offline from the identity file's size before the library is called, since the same result
// -1 means a wrong password offline but has several causes online. Every failure leaves by fail(),
// so a returned record is from a successful login.
login_record context::login_as(const std::string& name, const std::string& pw, bool& offline) {
  const server_address srv = server();
  // The library logs in from the identity file when it holds a verifier.
  offline = file_size(identity_file(name)) > static_cast<long long>(sizeof(login_record));
  login_record rec{};
  if (client_) client_->clear();
  int rc = qvrapi_login(srv.host.c_str(), srv.port.c_str(), name.c_str(), pw.c_str(), &rec);
  if (rc == -1 && offline) {
    fail("login", fmt::format("wrong password for {} (checked against the identity file {}; if "
                              "the password is right, the file is of an earlier version: remove "
                              "it and log in online with --write-identity)",
                              name, identity_file(name)));
  }
  if (rc == -1 && !offline) {
    std::string reason = server_refusal();
    if (!reason.empty()) fail("login", describe_refusal(op::login, reason, name), rc);
  }
  // Reached only by online logins. A 3-character name with a 501-character password sums to 504
  // and gets this text; one more character goes to the general message below, which lists more
  // causes.
  if (rc == -1 && pw.size() + name.size() <= 504 && pw.size() <= 502) {
    fail("login",
         fmt::format("the server did not accept the login of {} (unknown user or wrong password), "
                     "or the login was refused before it was sent (a host, port, user or password "
                     "that cannot be sent)",
                     name));
  }
  if (rc < 0) fail(op::login, rc, "login");
  note(fmt::format("logged in as {} ({})", shown(text_of(rec.username)),
                   offline ? "from the identity file" : "online"));
  return rec;
}

login_record context::login() {
  std::string name = login_user();
  server();  // a usage error before the password is asked for
  if (!password_stdin) {
    // The identity file starts with the login record as the server sent it
    // (userid big-endian).
    auto id = read_small_file(identity_file(name));
    if (id && id->size() >= sizeof(login_record)) {
      login_record rec{};
      std::memcpy(&rec, id->data(), sizeof rec);
      wipe(*id);
      // The copied bytes are in the file's order. On a little-endian machine 00 00 00 07 reads as
      // 117440512 and becomes 7 here.
      rec.userid =
          static_cast<std::int32_t>(from_big_endian(static_cast<std::uint32_t>(rec.userid)));
      // A record naming another user is not used; control then goes on to the password.
      if (text_of(rec.username) == name) {
        note(fmt::format("logged in as {} from the identity file {}", name, identity_file(name)));
        return rec;
      }
    } else if (id) {
      wipe(*id);
    }
  }
  std::string pw = password(name);
  bool offline = false;
  login_record rec{};
  // login_as() reports failure by throwing, so the password has to be wiped on this path as well
  // as after success.
  try {
    rec = login_as(name, pw, offline);
  } catch (...) {
    wipe(pw);
    throw;
  }
  wipe(pw);
  return rec;
}

std::string context::server_refusal() {
  if (!client_) return {};
  auto lines = client_->last_lines(verbose ? 10 : 1);
  std::string reason = server_reason(lines);
  if (!reason.empty() && verbose) {
    fmt::print(stderr, "qvr: the SSH client's last lines:\n");
    for (const auto& l : lines) fmt::print(stderr, "  | {}\n", l);
  }
  return reason;
}

void context::fail(op o, int rc, std::string_view subject, const std::string& about) {
  // A refusal the server explained is said in its words; the connection
  // wording stays for a client that reached no server.
  if (rc == QVR_ERR_REPLY) {
    std::string reason = server_refusal();
    if (!reason.empty()) fail(subject, describe_refusal(o, reason, about), rc);
  }
  std::string message = fmt::format("{} (result {})", describe(o, rc), rc);
  // Only these results get the client's last line added; for others that line need not explain the
  // failure.
  if (is_connection_failure(rc) && client_) {
    auto lines = client_->last_lines(verbose ? 10 : 1);
    if (!lines.empty()) {
      if (verbose) {
        fmt::print(stderr, "qvr: the SSH client's last lines:\n");
        for (const auto& l : lines) fmt::print(stderr, "  | {}\n", l);
      }
      message += fmt::format("; the SSH client said: {}", lines.back());
    }
  }
  fail(subject, message, rc);
}

void context::fail(std::string_view subject, std::string_view message, int rc) {
  throw failure(fmt::format("{}: {}", subject, message), rc);
}

}  // namespace qvr
