// Export: the report download. The server produces the report here; the
// channel fetches it and has the server delete its copy.
#include <string>

#include "channel/channel.hpp"
#include "guard.hpp"

static vz::status download_report_impl(const char* host, const char* port,
                                       const login_record* login, const char* report,
                                       const char* local_path) {
  using vz::status;
  if (host == nullptr || port == nullptr || login == nullptr || report == nullptr ||
      local_path == nullptr) {
    return status::refused;
  }
  vz::command produce;
  produce.auth(*login).lit("query report ").val(report);
  std::string remote_path;
  {
    vz::payload p;
    status rc = vz::remote_call(host, port, produce, p);
    if (rc != status::ok) return rc;
    remote_path = p.text();
  }
  // No server-side path (an empty reply), or one that cannot go into the
  // fetch and delete commands: nothing to fetch, and nothing local touched.
  if (remote_path.empty() || !vz::cmd_value_ok(remote_path)) return status::no_report;

  return vz::download_report_file(host, port, *login, remote_path, local_path);
}

extern "C" QVR_API int QVR_CALL qvrapi_download_report(const char* host, const char* port,
                                                       const login_record* login,
                                                       const char* report, const char* local_path) {
  return vz::api_guard(vz::export_id::download_report,
                       [&] { return download_report_impl(host, port, login, report, local_path); });
}
