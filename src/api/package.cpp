// Exports: the identity package.
#include "guard.hpp"
#include "identity/identity.hpp"

extern "C" QVR_API int QVR_CALL qvrapi_pack_file(const char* user, const char* package_path) {
  if (package_path == nullptr) return QVR_ERR_GENERAL;
  return vz::api_guard(vz::guard_local, [&] { return vz::identity_pack(user, package_path); });
}

extern "C" QVR_API int QVR_CALL qvrapi_unpack_file(const char* package_path) {
  if (package_path == nullptr) return QVR_ERR_GENERAL;
  return vz::api_guard(vz::guard_local, [&] { return vz::identity_unpack(package_path); });
}
