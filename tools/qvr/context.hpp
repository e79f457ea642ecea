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
// Exit status 1, with its one line already in words.
struct failure : std::runtime_error {
  using std::runtime_error::runtime_error;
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
  // Logs in for a server command: from the identity file when there is one.
  login_record login();
  // Logs user in with password; the message of a failure says which way.
  login_record login_as(const std::string& user, const std::string& password, bool& offline);

  // Runs a call to the library; a negative result throws failure with its
  // message, and for a server call the SSH client's own last words.
  template <typename F>
  int call(op o, std::string_view subject, F&& f) {
    if (client_) client_->clear();
    int rc = std::forward<F>(f)();
    if (rc < 0) fail(o, rc, subject);
    return rc;
  }
  [[noreturn]] void fail(op o, int rc, std::string_view subject);
  [[noreturn]] void fail(std::string_view subject, std::string_view message);

 private:
  std::string conf_dir_;
  settings saved_;
  FILE* out_ = stdout;
  std::unique_ptr<client_messages> client_;
};

}  // namespace qvr
