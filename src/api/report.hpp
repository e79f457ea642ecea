// Report download: the fetch loop behind qvrapi_download_report.
#pragma once

#include <string_view>

#include "vizedururid.h"

namespace vz {

// Size of one fetch piece.
inline constexpr int report_piece = 65536;

// Fetches the server's file remote_path (asked for by its name after the last
// "/") piece by piece into local_path, created or truncated with mode 0644,
// until a fetch returns an empty payload. Returns 0 with the whole file
// written and flushed; QVR_ERR_MISSING_REPORT when the local file cannot be
// created; -1 when it cannot be written or the name holds a forbidden
// character; a channel code when a fetch fails. On failure the partial local
// file is removed.
int fetch_remote_file(const char* host, const char* port, const login_record& login,
                      std::string_view remote_path, const char* local_path);

}  // namespace vz
