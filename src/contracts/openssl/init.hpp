// libcrypto's one-time set-up, shared by the OpenSSL contract files.
#pragma once

namespace vz {

// Initialises libcrypto without reading its configuration file (about a
// millisecond per process, and nothing of it is used here); a host that
// wants its configuration loads it before its first call. Safe to call
// again and from several threads. Returns false when libcrypto failed.
bool openssl_prepare();

}  // namespace vz
