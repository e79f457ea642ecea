// The library's exports: exactly these 19 names, on every platform.
#pragma once

#include <set>
#include <string>

namespace vz::test {

// Two sets with no name in common, which the export tests compare with what the built libraries
// really offer: the core library must show the first and nothing more, the companion the union of
// both. A function added to or removed from the exports needs the same change here, or those tests
// fail.
inline const std::set<std::string> export_names = {
    "qvrapi_login",         "qvrapi_generate_id",     "qvrapi_query_file",
    "qvrapi_query_device",  "qvrapi_list_files",      "qvrapi_wipe_file",
    "qvrapi_list_devices",  "qvrapi_wipe_devices",    "qvrapi_operation_thumbprint",
    "qvrapi_set_config",    "qvrapi_get_config",      "qvrapi_download_report",
    "qvrapi_pack_file",     "qvrapi_unpack_file",     "qvrapi_upload",
    "qvrapi_file_identify", "qvrapi_device_identify", "qvrapi_file_readtag",
    "qvrapi_file_writetag",
};

// The companion's own, beside the same 19 (vizedururid_ext.h).
inline const std::set<std::string> companion_names = {
    "qvrx_open",           "qvrx_open_to_file",    "qvrx_unwrap",
    "qvrx_scan",           "qvrx_strerror",        "qvrx_version",
    "qvrx_version_string", "qvrx_core_version",    "qvrx_core_version_string",
    "qvrx_check_server",   "qvrx_thumbprint_time",
};

}  // namespace vz::test
