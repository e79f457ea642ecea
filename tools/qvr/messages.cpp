#include "messages.hpp"

#include <string_view>

#include "vizedururid.h"
#include "vizedururid_ext.h"

namespace qvr {

namespace {

// The library's name of the call behind each of the tool's operations.
const char* function_of(op o) {
  switch (o) {
    case op::login:
      return "qvrapi_login";
    case op::generate_id:
      return "qvrapi_generate_id";
    case op::query_file:
      return "qvrapi_query_file";
    case op::query_device:
      return "qvrapi_query_device";
    case op::list_files:
      return "qvrapi_list_files";
    case op::wipe_file:
      return "qvrapi_wipe_file";
    case op::list_devices:
      return "qvrapi_list_devices";
    case op::wipe_devices:
      return "qvrapi_wipe_devices";
    case op::thumbprint:
      return "qvrapi_operation_thumbprint";
    case op::set_config:
      return "qvrapi_set_config";
    case op::get_config:
      return "qvrapi_get_config";
    case op::report:
      return "qvrapi_download_report";
    case op::pack:
      return "qvrapi_pack_file";
    case op::unpack:
      return "qvrapi_unpack_file";
    case op::file_identify:
      return "qvrapi_file_identify";
    case op::device_identify:
      return "qvrapi_device_identify";
    case op::readtag:
      return "qvrapi_file_readtag";
    case op::writetag:
      return "qvrapi_file_writetag";
    case op::open:
      return "qvrx_open";
    case op::open_to_file:
      return "qvrx_open_to_file";
    case op::unwrap:
      return "qvrx_unwrap";
    case op::scan:
      return "qvrx_scan";
  }
  return "";
}

}  // namespace

bool is_connection_failure(int code) { return code == -3 || code == QVR_ERR_TIMEOUT; }

std::string describe(op o, int code) {
  // The library's own words (the companion's, from its one table), with
  // the number filled in where it is the server's.
  std::string text = qvrx_strerror(function_of(o), code);
  constexpr std::string_view server = "the server answered this number";
  if (text.compare(0, server.size(), server) == 0)
    return "the server answered " + std::to_string(code);
  return text;
}

}  // namespace qvr
