// Exports: the identity package.
#include "guard.hpp"
#include "identity/identity.hpp"

// Checks the package path and hands the work to the identity layer, whose status api_guard turns
// into the export's number.
extern "C" QVR_API int QVR_CALL qvrapi_pack_file(const char* user, const char* package_path) {
  using vz::export_id;
  if (package_path == nullptr) return vz::public_code(export_id::pack_file, vz::status::refused);
  // The user is passed on unchecked by this layer, null included; only the path is required here.
  return vz::api_guard(export_id::pack_file, [&] { return vz::identity_pack(user, package_path); });
}

extern "C" QVR_API int QVR_CALL qvrapi_unpack_file(const char* package_path) {
  using vz::export_id;
  if (package_path == nullptr) return vz::public_code(export_id::unpack_file, vz::status::refused);
  return vz::api_guard(export_id::unpack_file, [&] { return vz::identity_unpack(package_path); });
}
