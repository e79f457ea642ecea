// What every command shares: the global options, the configuration, the
// output streams, logging in and turning results into messages.
#pragma once

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "client_messages.hpp"
#include "messages.hpp"
#include "os.hpp"
#include "records.hpp"
#include "settings.hpp"
#include "vizedururid.h"

namespace qvr {

// Exit status 2: the command line or the settings do not say enough.
struct usage_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Exit status 1, with its one line already in words, and the library's
// result when a call gave one (0 otherwise).
struct failure : std::runtime_error {
  explicit failure(const std::string& what, int result = 0)
      : std::runtime_error(what), code(result) {}
  int code;
};

struct server_address {
  std::string host;
  std::string port;
};

class context {
 public:
  // Global options, filled by the command line.
  bool json_output = false;
  bool verbose = false;
  bool password_stdin = false;
  std::string host;
  std::string port;
  std::string user;

  context() = default;
  ~context();
  context(const context&) = delete;
  context& operator=(const context&) = delete;

  // After the command line is parsed: the configuration directory (also as
  // CONF_DIR for the library), the settings, the trace and the streams.
  void start();

  const std::string& conf_dir() const { return conf_dir_; }
  settings& saved() { return saved_; }

  // Prints the command's result: doc with --json, else text.
  void print(const std::string& text, const json& doc);
  void note(const std::string& text);  // to standard error, with -v only
  void warn(const std::string& text);  // to standard error
  FILE* out() const { return out_; }

  server_address server();   // from the options or the settings, or usage_error
  std::string login_user();  // --user or the last login's
  std::string identity_file(const std::string& name) const;

  // The password, from the terminal without echo or from standard input.
  std::string password(const std::string& for_user);
  // Logs in for a server command. Once logged in (an identity file of the
  // user) its record serves without a password, as an offline login would
  // after asking; with --password-stdin the password is checked as before.
  login_record login();
  // Logs user in with password; the message of a failure says which way.
  login_record login_as(const std::string& user, const std::string& password, bool& offline);

  // Runs a call to the library; a negative result throws failure with its
  // message, and for a server call the SSH client's own last words.
  // about: what the command named, for the server's refusals (a report).
  template <typename F>
  int call(op o, std::string_view subject, F&& f, const std::string& about = {}) {
    if (client_) client_->clear();
    int rc = std::forward<F>(f)();
    if (rc < 0) fail(o, rc, subject, about);
    return rc;
  }
  [[noreturn]] void fail(op o, int rc, std::string_view subject, const std::string& about = {});
  [[noreturn]] void fail(std::string_view subject, std::string_view message, int rc = 0);
  // The server's own reason for the last call's failure, if it gave one.
  std::string server_refusal();
  // Whether a result was printed (a failure then adds no JSON of its own).
  bool printed() const { return printed_; }

 private:
  std::string conf_dir_;
  settings saved_;
  FILE* out_ = stdout;
  bool printed_ = false;
  std::unique_ptr<client_messages> client_;
};

}  // namespace qvr
