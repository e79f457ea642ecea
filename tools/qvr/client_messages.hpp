// The one place that captures the SSH client's last words: the library
// reads the client's output for the reply and drops its standard error, so
// while a call runs, "vsh" on PATH is a small wrapper that records the
// client's process id and starts the real client with its standard error
// appended to a private file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace qvr {

// The first executable "vsh" on the PATH-style list, made absolute; empty
// when there is none.
std::string find_client(const std::string& path_list);

// The wrapper's text: writes its process id to pid_file, then execs
// real_client with every argument, its standard error appended to log_file.
// exec keeps the process id, so what the library waits for and stops is the
// client itself.
std::string client_wrapper_script(const std::string& real_client, const std::string& pid_file,
                                  const std::string& log_file);

// Writes the wrapper as a new file at path (never over an existing one),
// executable by the owner alone; false when it cannot.
bool write_client_wrapper(const std::string& path, const std::string& real_client,
                          const std::string& pid_file, const std::string& log_file);

// The server's own reason for refusing a command, when the client's last
// line carries it: the server prints "zkqvrctl: <reason>" on its standard
// error, which the SSH client passes on as it is or after its own "vsh: ".
// Empty when the line is the client's own (a connection that failed).
std::string server_reason(const std::vector<std::string>& lines);

// The client's last words, kept for the messages of failed calls: while
// this lives, "vsh" on PATH is the wrapper above, in a private folder of its
// own. PATH, the wrapper and the file are put back and removed when it
// ends, also when a fatal signal ends the tool.
class client_messages {
 public:
  client_messages();
  ~client_messages();
  client_messages(const client_messages&) = delete;
  client_messages& operator=(const client_messages&) = delete;

  // False when there is no client on PATH or its folder could not be made.
  bool active() const { return !dir_.empty(); }
  void clear();  // before each call, so the lines belong to that call
  // The last max non-empty lines the client wrote since clear().
  std::vector<std::string> last_lines(std::size_t max) const;

 private:
  std::string dir_;
  std::string log_;
  std::string pid_;
  std::string old_path_;
};

}  // namespace qvr
