// Exports: the tag reader and the tag writer.
#include "container/container.hpp"
#include "guard.hpp"

extern "C" QVR_API int QVR_CALL qvrapi_file_readtag(const char* path, file_record* record_out) {
  if (!path || !record_out) return QVR_ERR_GENERAL;
  return vz::api_guard(vz::guard_local, [&] { return vz::container_readtag(path, *record_out); });
}

extern "C" QVR_API int QVR_CALL qvrapi_file_writetag(const char* path, const file_record* record) {
  if (!path || !record) return QVR_ERR_GENERAL;
  return vz::api_guard(vz::guard_local, [&] { return vz::container_writetag(path, *record); });
}
