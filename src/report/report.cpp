// The report job: have the server produce the report, pull it down in
// pieces through the command channel into a new file beside the local
// path, put it in place once it is complete, then have the server delete
// its copy.
#include "report.hpp"

#include <string>

#include "channel/channel.hpp"
#include "platform/platform.hpp"

namespace vz {

namespace {

status fetch_remote_file(const char* host, const char* port, const login_record& login,
                         std::string_view remote_path, const char* local_path,
                         std::uint64_t max_size) {
  auto slash = remote_path.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? remote_path : remote_path.substr(slash + 1);
  if (!cmd_value_ok(name)) return status::refused;

  // Created exclusively under a name of its own beside the local path
  // (never through a link someone else planted there).
  plat_placed_file out(local_path, plat_access::owner_write);
  // No local file to write: the report is missing here, and the server
  // keeps its copy.
  if (!out.is_open()) return status::report_missing;

  std::uint64_t offset = 0;
  bool short_piece = false;  // the last piece was shorter than asked for
  for (;;) {
    command cmd;
    cmd.auth(login).lit("sftp download ").val(name).lit(" ").num(static_cast<long long>(offset));
    cmd.lit(" ").num(report_piece);
    payload p;
    status rc = remote_call(host, port, cmd, p);
    if (rc != status::ok) return rc;
    if (p.empty()) break;  // the whole file has been sent
    // A short piece is the file's end: only an empty reply may follow, so a
    // server that dribbles pieces out a byte at a time gets no second one.
    if (short_piece) return status::piece_after_short;
    // More than was asked for is no piece of this file; and a server that
    // never ends must not fill the disk.
    if (p.size() > static_cast<std::size_t>(report_piece)) return status::piece_too_long;
    if (offset + p.size() > max_size) return status::report_too_large;
    if (plat_write_all(out.file(), p.bytes()) != 0) return status::report_write_failed;
    offset += p.size();
    short_piece = p.size() < static_cast<std::size_t>(report_piece);
  }
  // The server's copy is deleted next, so the local one must be on disk
  // before it replaces the previous file (commit flushes first).
  return out.commit() == 0 ? status::ok : status::report_write_failed;
}

}  // namespace

status download_report_file(const char* host, const char* port, const login_record& login,
                            std::string_view remote_path, const char* local_path,
                            std::uint64_t max_size) {
  status rc = fetch_remote_file(host, port, login, remote_path, local_path, max_size);
  if (rc != status::ok) return rc;
  // The server's copy is deleted only when the local one is there to use.
  if (!plat_access_rw(local_path)) return status::report_missing;

  command unlink;
  unlink.auth(login).lit("cmd unlink ").val(remote_path);
  payload reply;  // ignored
  return remote_call(host, port, unlink, reply);
}

status download_report(const char* host, const char* port, const login_record& login,
                       const char* report, const char* local_path) {
  command produce;
  produce.auth(login).lit("query report ").val(report);
  std::string remote_path;
  {
    payload p;
    status rc = remote_call(host, port, produce, p);
    if (rc != status::ok) return rc;
    remote_path = p.text();
  }
  // No server-side path (an empty reply), or one that cannot go into the
  // fetch and delete commands: nothing to fetch, and nothing local touched.
  if (remote_path.empty() || !cmd_value_ok(remote_path)) return status::no_report;

  return download_report_file(host, port, login, remote_path, local_path);
}

}  // namespace vz
