// The companion's words and versions.
#include "api/words.hpp"

#include <string_view>

#include "records/records.hpp"
#include "vizedururid_ext.h"

// Exported C functions that turn a function name and result code into words, give versions as
// numbers and as text, and check a server address or thumbprint. Names are resolved through the
// export lookup, while the two checks take their failure code from vz::public_code. They keep no
// state between calls.
#define VZ_TEXT(x) #x
// The detour through VZ_TEXT expands the arguments first; a direct #a would yield the macro's
// name, not its number.
#define VZ_VERSION_TEXT(a, b, c) VZ_TEXT(a) "." VZ_TEXT(b) "." VZ_TEXT(c)

extern "C" QVR_API const char* QVR_CALL qvrx_strerror(const char* function, int code) {
  if (code >= 0) return "done: not a failure";
  if (!function) return "no function named";
  const std::string_view name = function;
  constexpr std::string_view core = "qvrapi_", ext = "qvrx_";
  vz::export_id e;
  bool found = false;
  // The table's names carry no prefix; each must be the prefix its header
  // gives it.
  if (name.starts_with(core)) {
    found = vz::export_named(name.substr(core.size()), e) && !vz::is_companion(e);
  } else if (name.starts_with(ext)) {
    // "qvrx_version", for example, is looked up as "version".
    found = vz::export_named(name.substr(ext.size()), e) && vz::is_companion(e);
  }
  // e starts uninitialised, so it may be read only after a successful lookup.
  if (!found) return "not a function of the library";
  return vz::words_for(e, code);
}

extern "C" QVR_API long QVR_CALL qvrx_version(void) {
  // 1.2.3 gives 10203. Minor and patch must stay below 100: 1.0.100 and 1.1.0 would both give
  // 10100.
  return VIZEDURURID_EXT_VERSION_MAJOR * 10000L + VIZEDURURID_EXT_VERSION_MINOR * 100L +
         VIZEDURURID_EXT_VERSION_PATCH;
}

extern "C" QVR_API const char* QVR_CALL qvrx_version_string(void) {
  return VZ_VERSION_TEXT(VIZEDURURID_EXT_VERSION_MAJOR, VIZEDURURID_EXT_VERSION_MINOR,
                         VIZEDURURID_EXT_VERSION_PATCH);
}

extern "C" QVR_API long QVR_CALL qvrx_core_version(void) {
  return VIZEDURURID_VERSION_MAJOR * 10000L + VIZEDURURID_VERSION_MINOR * 100L +
         VIZEDURURID_VERSION_PATCH;
}

extern "C" QVR_API const char* QVR_CALL qvrx_core_version_string(void) {
  return VZ_VERSION_TEXT(VIZEDURURID_VERSION_MAJOR, VIZEDURURID_VERSION_MINOR,
                         VIZEDURURID_VERSION_PATCH);
}

extern "C" QVR_API int QVR_CALL qvrx_check_server(const char* host, const char* port) {
  const int refused = vz::public_code(vz::export_id::check_server, vz::status::refused);
  if (!host || !port) return refused;
  return vz::host_name_ok(host) && vz::port_number(port) ? 0 : refused;
}

extern "C" QVR_API int QVR_CALL qvrx_thumbprint_time(const char* thumbprint, int64_t* time_out) {
  const int refused = vz::public_code(vz::export_id::thumbprint_time, vz::status::refused);
  if (!thumbprint || !time_out) return refused;
  auto when = vz::thumbprint_time(thumbprint);
  // On refusal *time_out keeps its old value.
  if (!when) return refused;
  *time_out = *when;
  return 0;
}
