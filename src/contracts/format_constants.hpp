// Constants that define the library's file formats. Every cryptography
// backend (src/contracts/openssl, src/contracts/cng) takes them from here, so
// two backends cannot drift apart; changing any of them makes existing
// identity files or containers unreadable.
#pragma once

#include <cstddef>
#include <string_view>

namespace vz::format {

// ---- Identity file verifier (verifier_pbkdf2_hkdf), version 2 ----
// For the text T = "<password><verifier_suffix>" (L = |T| bytes) of user U:
//   PRK = PBKDF2-HMAC-SHA256(T, salt = verifier_salt || U,
//                            verifier_iterations, verifier_prk_size bytes)
//   verifier = HKDF-Expand-SHA256(PRK, verifier_info, L)   (RFC 5869, 2.3)
// so its cost is the same for every length. HKDF-Expand is composed from
// HMAC-SHA256 in contracts/verifier.cpp, for every backend alike.
inline constexpr int verifier_iterations = 600000;
// The 16 ASCII bytes "vizedururid/id/1": the library's fixed part of the
// salt; the user name follows it.
inline constexpr unsigned char verifier_salt[16] = {'v', 'i', 'z', 'e', 'd', 'u', 'r', 'u',
                                                    'r', 'i', 'd', '/', 'i', 'd', '/', '1'};
inline constexpr std::size_t verifier_prk_size = 32;
inline constexpr std::string_view verifier_info = "vizedururid/id/verifier/2";
// Names the transform: files of version 1 (PBKDF2 alone, fixed salt,
// "#vzid:v1#") never verify under it.
inline constexpr std::string_view verifier_suffix = "#vzid:v2#";
static_assert(verifier_suffix.size() == 9);

// ---- Container cipher (crypt_enc / crypt_dec) ----
// AES-256-GCM under HKDF-SHA256(key = the 8-byte container key, salt, info).
inline constexpr std::string_view crypt_hkdf_salt = "vizedururid/crypt/salt/1";
inline constexpr std::string_view crypt_hkdf_info = "vizedururid/crypt/aes-256-gcm/1";
inline constexpr std::size_t crypt_key_size = 8;       // the container's own keys
inline constexpr std::size_t crypt_aes_key_size = 32;  // the derived AES key
inline constexpr std::size_t crypt_nonce_size = 12;    // leads every ciphertext
inline constexpr std::size_t crypt_tag_size = 16;      // ends every ciphertext
inline constexpr std::size_t crypt_overhead = crypt_nonce_size + crypt_tag_size;

// ---- MD5 (identifiers, container header digests, thumbprints) ----
inline constexpr std::size_t md5_digest_size = 16;

}  // namespace vz::format
