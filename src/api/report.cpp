// Export: the report download. The report layer does the job.
#include "report/report.hpp"

#include "guard.hpp"

static int download_report_impl(const char* host, const char* port, const login_record* login,
                                const char* report, const char* local_path) {
  if (host == nullptr || port == nullptr || login == nullptr || report == nullptr ||
      local_path == nullptr) {
    return -1;
  }
  return vz::download_report(host, port, *login, report, local_path);
}

extern "C" QVR_API int QVR_CALL qvrapi_download_report(const char* host, const char* port,
                                                       const login_record* login,
                                                       const char* report, const char* local_path) {
  return vz::api_guard(vz::guard_remote,
                       [&] { return download_report_impl(host, port, login, report, local_path); });
}
