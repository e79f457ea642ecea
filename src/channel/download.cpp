// Report download: pull the server's file down in pieces through the command
// channel, then have the server delete its copy.
#include <string>

#include "channel.hpp"
#include "platform/platform.hpp"

namespace vz {

namespace {

int fetch_remote_file(const char* host, const char* port, const login_record& login,
                      std::string_view remote_path, const char* local_path) {
  auto slash = remote_path.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? remote_path : remote_path.substr(slash + 1);
  if (!cmd_value_ok(name)) return -1;

  plat_file out = plat_open(local_path, open_read | open_write | open_create | open_truncate,
                            plat_access::owner_write);
  // No local file to read and write: the report is missing here, and the
  // server keeps its copy.
  if (!out.is_open()) return QVR_ERR_MISSING_REPORT;
  // A failure leaves no partial report behind: the caller keeps the server's
  // copy and can ask again.
  auto fail = [&](int code) {
    out.close();
    plat_remove(local_path);
    return code;
  };

  long long offset = 0;
  for (;;) {
    command cmd;
    cmd.auth(login).lit("sftp download ").val(name).lit(" ").num(offset).lit(" ").num(report_piece);
    payload p;
    int rc = remote_call(host, port, cmd, p);
    if (rc < 0) return fail(rc);
    if (p.empty()) break;  // the whole file has been sent
    if (plat_write_all(out, p.bytes()) != 0) return fail(-1);
    offset += static_cast<long long>(p.size());
  }
  // The server's copy is deleted next, so the local one must be on disk.
  if (plat_sync(out) != 0) return fail(-1);
  if (out.close() != 0) {
    plat_remove(local_path);
    return -1;
  }
  return 0;
}

}  // namespace

int download_report_file(const char* host, const char* port, const login_record& login,
                         std::string_view remote_path, const char* local_path) {
  plat_remove(local_path);  // absent is fine
  int rc = fetch_remote_file(host, port, login, remote_path, local_path);
  if (rc != 0) return rc;
  // The server's copy is deleted only when the local one is there to use.
  if (!plat_access_rw(local_path)) return QVR_ERR_MISSING_REPORT;

  command unlink;
  unlink.auth(login).lit("cmd unlink ").val(remote_path);
  payload reply;  // ignored
  rc = remote_call(host, port, unlink, reply);
  return rc < 0 ? rc : 0;
}

}  // namespace vz
