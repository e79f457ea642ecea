// Export: the report download. The report layer does the job.
#include "report/report.hpp"

#include "guard.hpp"

// Checks that all five pointers are set, then leaves the download to the report layer. The login
// is passed by reference, so the null test has to come before that call. The status goes back
// through api_guard, which turns it, or an exception, into the export's number.
static vz::status download_report_impl(const char* host, const char* port,
                                       const login_record* login, const char* report,
                                       const char* local_path) {
  using vz::status;
  if (host == nullptr || port == nullptr || login == nullptr || report == nullptr ||
      local_path == nullptr) {
    return status::refused;
  }
  return vz::download_report(host, port, *login, report, local_path);
}

extern "C" QVR_API int QVR_CALL qvrapi_download_report(const char* host, const char* port,
                                                       const login_record* login,
                                                       const char* report, const char* local_path) {
  return vz::api_guard(vz::export_id::download_report,
                       [&] { return download_report_impl(host, port, login, report, local_path); });
}
