// Exports: file and device identifiers.
#include <string_view>

#include "container/container.hpp"
#include "guard.hpp"

extern "C" QVR_API int QVR_CALL qvrapi_file_identify(const char* path, char* ident_out) {
  if (!path || !ident_out) return QVR_ERR_GENERAL;
  return vz::api_guard(vz::guard_local,
                       [&] { return vz::container_file_identify(path, ident_out); });
}

extern "C" QVR_API int QVR_CALL qvrapi_device_identify(const char* device, char* ident_out) {
  if (!device || !ident_out) return QVR_ERR_GENERAL;
  return vz::api_guard(vz::guard_local, [&] {
    vz::container_device_identify(device, ident_out);
    return QVR_OK;
  });
}
