// Password hashes: scrypt through libcrypto's EVP_KDF, salted, encoded with
// their cost so that stored hashes keep verifying when the cost is raised.
#pragma once

#include <string>
#include <string_view>

namespace zkq {

// "scrypt$<log2 N>$<r>$<p>$<salt hex>$<hash hex>" of password with a fresh
// random salt.
std::string hash_password(std::string_view password);

// Whether password matches the encoded hash; false for a hash in any other
// form. Takes the same time for a malformed hash as hash_password, so that
// an unknown user cannot be told from a wrong password.
bool verify_password(std::string_view password, std::string_view encoded);

}  // namespace zkq
