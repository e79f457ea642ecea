// remote_call: checks what reaches the client's command line, traces it and
// runs the client.
#include "remote.hpp"

#include <array>
#include <cstdio>
#include <exception>
#include <string>

#include "channel.hpp"
#include "exec.hpp"
#include "platform/platform.hpp"
#include "records/directories.hpp"
#include "records/records.hpp"

namespace vz {

namespace {

status remote_call_checked(const char* host, const char* port, const command& cmd, payload& out) {
  if (host == nullptr || port == nullptr || !cmd.ok() || cmd.text().empty()) {
    return status::refused;
  }
  if (!host_name_ok(host)) return status::refused;
  std::optional<unsigned> port_value = port_number(port);
  if (!port_value) return status::refused;
  // The client gets the port without leading zeros, which it might read
  // as octal.
  const std::string port_text = std::to_string(*port_value);
  // The key path in the system's own form ("<dir>\\id_qvrs-<host>.pub" on
  // Windows).
  const std::string key =
      std::string(ssh_key_dir()) + plat_path_separator() + "id_qvrs-" + host + ".pub";

  if (client_line(key, port_text, host, cmd.text()).size() >= channel_line_max) {
    return status::refused;
  }

  if (channel_trace_on()) trace_line(client_line(key, port_text, host, cmd.trace()));

  // The command may carry a password or session tokens: it goes in the
  // client's environment, which only its own user can read, never on its
  // command line, which every local user can. The trace and the length
  // limit still count it as part of the line.
  const std::array<std::string, 6> argv = {"vsh", "-i",      key,
                                           "-p",  port_text, std::string("qvrs@") + host};
  const proc_env_var env[] = {{client_command_variable, cmd.text()}};
  return exec_capture(argv, env, channel_timeout_s(), out);
}

}  // namespace

void trace_line(std::string_view line) {
  const trace_target to = channel_trace_target();
  if (to == trace_target::none) return;
  std::string text(line);
  text += '\n';
  // A trace that cannot be written (a closed output) is no reason to fail
  // the call, nor to end the host.
  (void)(to == trace_target::standard_error ? plat_write_stderr(text) : plat_write_stdout(text));
}

status remote_call(const char* host, const char* port, const command& cmd, payload& out) {
  out.reset();
  // Building the strings is the only thing here that can throw, and only
  // when memory runs out; nothing may escape towards the C boundary.
  try {
    return remote_call_checked(host, port, cmd, out);
  } catch (const std::exception&) {
    out.reset();
    return status::no_memory;
  }
}

}  // namespace vz
