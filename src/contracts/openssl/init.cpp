/*
 * Runs libcrypto's own initialisation and turns its 1 into true.
 */
#include "init.hpp"

#include <openssl/crypto.h>

namespace vz {

bool openssl_prepare() { return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1; }

}  // namespace vz
