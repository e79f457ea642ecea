// Report download: pull the server's file down in pieces through the command
// channel into a new file beside the local path, put it in place once it is
// complete, then have the server delete its copy.
#include <string>

#include "channel.hpp"
#include "platform/platform.hpp"

namespace vz {

namespace {

// The new report, created exclusively under a name of its own beside the
// local path (never through a link someone else planted there); removed
// unless it was put in place.
class report_file {
 public:
  explicit report_file(const char* local_path) {
    file = plat_create_beside(local_path, plat_access::owner_write, path_);
  }
  ~report_file() {
    if (file.is_open() || !placed_) {
      file.close();
      if (!path_.empty() && !placed_) plat_remove(path_.c_str());
    }
  }
  report_file(const report_file&) = delete;
  report_file& operator=(const report_file&) = delete;
  const std::string& path() const { return path_; }
  void placed() { placed_ = true; }

  plat_file file;

 private:
  std::string path_;
  bool placed_ = false;
};

status fetch_remote_file(const char* host, const char* port, const login_record& login,
                         std::string_view remote_path, const char* local_path,
                         std::uint64_t max_size) {
  auto slash = remote_path.rfind('/');
  std::string_view name =
      slash == std::string_view::npos ? remote_path : remote_path.substr(slash + 1);
  if (!cmd_value_ok(name)) return status::refused;

  report_file out(local_path);
  // No local file to write: the report is missing here, and the server
  // keeps its copy.
  if (!out.file.is_open()) return status::report_missing;

  std::uint64_t offset = 0;
  for (;;) {
    command cmd;
    cmd.auth(login).lit("sftp download ").val(name).lit(" ").num(static_cast<long long>(offset));
    cmd.lit(" ").num(report_piece);
    payload p;
    status rc = remote_call(host, port, cmd, p);
    if (rc != status::ok) return rc;
    if (p.empty()) break;  // the whole file has been sent
    // More than was asked for is no piece of this file; and a server that
    // never ends must not fill the disk.
    if (p.size() > static_cast<std::size_t>(report_piece)) return status::piece_too_long;
    if (offset + p.size() > max_size) return status::report_too_large;
    if (plat_write_all(out.file, p.bytes()) != 0) return status::report_write_failed;
    offset += p.size();
  }
  // The server's copy is deleted next, so the local one must be on disk
  // before it replaces the previous file.
  if (plat_sync(out.file) != 0 || out.file.close() != 0) return status::report_write_failed;
  if (plat_rename(out.path().c_str(), local_path) != 0) return status::report_write_failed;
  out.placed();
  plat_sync_dir(local_path);
  return status::ok;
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

}  // namespace vz
