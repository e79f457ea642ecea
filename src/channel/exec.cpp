// The client process and the read loop.
#include "exec.hpp"

#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "reply.hpp"

namespace vz {

namespace {
// The container header key opens every container of the deployment; the
// SSH client and whatever it runs have no use for it.
constexpr std::string_view kept_from_client[] = {"QVR_HEADER_KEY"};

status start_failure(proc_start rc) {
  switch (rc) {
    case proc_start::out_pipe_failed:
      return status::out_pipe_failed;
    case proc_start::in_pipe_failed:
      return status::in_pipe_failed;
    case proc_start::spawn_failed:
    case proc_start::ok:  // not a failure; never asked
      break;
  }
  return status::spawn_failed;
}

}  // namespace

status exec_capture(std::span<const std::string> argv, std::span<const proc_env_var> set_env,
                    int timeout_s, payload& out) {
  out.reset();
  plat_heap_bytes block(static_cast<std::uint8_t*>(plat_alloc(reply_window)));
  if (!block) return status::no_memory;

  plat_process child;
  proc_start rc = child.start(argv, kept_from_client, set_env);
  if (rc != proc_start::ok) return start_failure(rc);

  plat_deadline deadline;
  if (timeout_s > 0) deadline = plat_clock::now() + std::chrono::seconds(timeout_s);

  reply_parser parser;
  for (;;) {
    std::int64_t n = child.read({block.get(), reply_window}, deadline);
    if (n == proc_read_timeout) return status::timed_out;  // child killed on scope exit
    if (n <= 0) break;  // the output ended (or can no longer be read)
    if (parser.feed({block.get(), static_cast<std::size_t>(n)}) != reply_parser::status::more) {
      break;
    }
  }
  // A complete reply needs nothing more from the client, nor from whatever
  // it left holding the output: it gets a moment to end by itself, then
  // its process group is ended.
  child.finish(client_grace);
  return parser.finish(out);
}

}  // namespace vz
