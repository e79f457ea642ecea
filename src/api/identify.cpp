// Exports: file and device identifiers.
#include <string_view>

#include "container/container.hpp"
#include "guard.hpp"

// Turns each identifier request into one container call. Null pointers get the table's number for
// refused before that call, and api_guard maps the resulting status, or an exception, to the
// export's own number.
extern "C" QVR_API int QVR_CALL qvrapi_file_identify(const char* path, char* ident_out) {
  using vz::export_id;
  if (!path || !ident_out) return vz::public_code(export_id::file_identify, vz::status::refused);
  return vz::api_guard(export_id::file_identify,
                       [&] { return vz::container_file_identify(path, ident_out); });
}

extern "C" QVR_API int QVR_CALL qvrapi_device_identify(const char* device, char* ident_out) {
  using vz::export_id;
  if (!device || !ident_out) {
    return vz::public_code(export_id::device_identify, vz::status::refused);
  }
  // The body returns ok by hand once the identifier call comes back, so the result is 0 unless an
  // exception was thrown.
  return vz::api_guard(export_id::device_identify, [&] {
    vz::container_device_identify(device, ident_out);
    return vz::status::ok;
  });
}
