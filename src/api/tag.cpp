// Exports: the tag reader and the tag writer.
#include "container/container.hpp"
#include "guard.hpp"

// Connects the tag exports to the container layer, which reads a tag into the caller's record or
// writes one from it. Null pointers are refused first, because both calls dereference the record.
extern "C" QVR_API int QVR_CALL qvrapi_file_readtag(const char* path, file_record* record_out) {
  using vz::export_id;
  if (!path || !record_out) return vz::public_code(export_id::file_readtag, vz::status::refused);
  return vz::api_guard(export_id::file_readtag,
                       [&] { return vz::container_readtag(path, *record_out); });
}

extern "C" QVR_API int QVR_CALL qvrapi_file_writetag(const char* path, const file_record* record) {
  using vz::export_id;
  if (!path || !record) return vz::public_code(export_id::file_writetag, vz::status::refused);
  // 1 for a document wrapped, 0 for a container re-keyed.
  return vz::api_guard(export_id::file_writetag, [&] {
    bool wrapped = false;
    vz::status rc = vz::container_writetag(path, *record, &wrapped);
    // A failure is returned as a cause, so wrapped is looked at only after success.
    if (rc != vz::status::ok) return vz::outcome(rc);
    return vz::outcome::count(wrapped ? 1 : 0);
  });
}
