// Algorithm and cipher contracts: MD5, the password transform, base64 block
// decoding, the authenticated cipher used by containers and a secure wipe.
// No type of a cryptography library crosses this header: one backend
// implements it (src/contracts/openssl today, chosen by VZ_CRYPTO), and the
// base64 decoder (base64.cpp) needs none. Format constants come from
// format_constants.hpp.
//
// The closed libraries' contracts the service's clients were written
// against, and the function here that fulfils each:
//   md5_init_ctx       md5_init_ctx
//   md5_process_block  md5_process_block
//   md5_process_bytes  md5_process_bytes
//   md5_finish_ctx     md5_finish_ctx
//   alg_md5_buffer     alg_md5_buffer
//   alg_des_encrypt    verifier_pbkdf2_hkdf (PBKDF2-HMAC-SHA256, then HKDF-Expand)
//   DecodePEMBlock     base64_decode (base64_decoder as the text arrives)
//   crypt_loadin       crypt_loadin
//   crypt_genkey       crypt_genkey
//   crypt_enc          crypt_enc (AES-256-GCM under an HKDF-derived key)
//   crypt_dec          crypt_dec
// The library's own names (crypt_forget, secure_wipe) have no contract.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "contracts/format_constants.hpp"

namespace vz {

// The contracts' own results, as their callers were written against them:
// 0, or a negative value. Only the cipher tells its own failure from
// arguments it refuses.
inline constexpr int contract_ok = 0;
inline constexpr int contract_failed = -1;
inline constexpr int contract_cipher_failed = -2;  // crypt_enc, crypt_dec: the cipher itself

inline constexpr std::size_t md5_digest_size = format::md5_digest_size;
inline constexpr std::size_t md5_block_size = 4096;  // what md5_process_block takes
using md5_digest = std::array<std::uint8_t, md5_digest_size>;

// Incremental MD5. Owns the backend's context (behind an opaque pointer);
// released on destruction, so an abandoned computation leaks nothing.
class md5_ctx {
 public:
  md5_ctx() = default;
  ~md5_ctx();
  md5_ctx(const md5_ctx&) = delete;
  md5_ctx& operator=(const md5_ctx&) = delete;

 private:
  friend int md5_init_ctx(md5_ctx& ctx);
  friend int md5_process_block(std::span<const std::uint8_t> data, md5_ctx& ctx);
  friend int md5_process_bytes(std::span<const std::uint8_t> data, md5_ctx& ctx);
  friend int md5_finish_ctx(md5_ctx& ctx, md5_digest& digest);
  void* impl_ = nullptr;  // the backend's state
};

// All return 0 on success, -1 on failure (allocation, or a call out of order).
int md5_init_ctx(md5_ctx& ctx);
// Adds exactly md5_block_size bytes; any other size is -1 and adds nothing.
int md5_process_block(std::span<const std::uint8_t> data, md5_ctx& ctx);
// Adds any number of bytes (0 included).
int md5_process_bytes(std::span<const std::uint8_t> data, md5_ctx& ctx);
// Writes the digest of everything added; the context must be re-initialised
// before further use.
int md5_finish_ctx(md5_ctx& ctx, md5_digest& digest);
// One-shot digest of a buffer.
void alg_md5_buffer(std::span<const std::uint8_t> data, md5_digest& digest);

// Password transform of the identity file (format_constants.hpp says it
// exactly): the verifier of `text` for `user`, `length` bytes into out
// (length <= out.size(), at most 255 * 32; nothing written beyond it).
// Deterministic, and slow on purpose whatever the length. mode must be 0.
// Returns 0, or -1 on bad arguments or failure (out's first length bytes
// then zero). Backend-neutral (verifier.cpp), on the two primitives below.
int verifier_pbkdf2_hkdf(int mode, std::span<const std::uint8_t> text,
                         std::span<const std::uint8_t> user, std::size_t length,
                         std::span<std::uint8_t> out);

// Backend primitives of the transform. PBKDF2-HMAC-SHA256 of password and
// salt, out.size() bytes; HMAC-SHA256 of data under key. 0 or -1.
inline constexpr std::size_t sha256_size = 32;
int pbkdf2_hmac_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                       int iterations, std::span<std::uint8_t> out);
int hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                std::span<std::uint8_t, sha256_size> out);
// HKDF-Expand-SHA256 (RFC 5869) on hmac_sha256: out.size() bytes (at most
// 255 * 32) from prk and info. Backend-neutral (verifier.cpp); also what the
// CNG cipher derives its keys with, CNG having no HKDF everywhere. 0 or -1.
int hkdf_expand_sha256(std::span<const std::uint8_t> prk, std::string_view info,
                       std::span<std::uint8_t> out);

// Decodes base64 text (line breaks and other white space allowed) into out.
// `length` holds the capacity on entry (must be <= out.size()) and the number
// of bytes written on return. Never writes beyond the capacity. Returns 0 on
// success; -1 when the text is not valid base64 or decodes to more bytes than
// the capacity (length then holds what was written, at most the capacity).
int base64_decode(std::span<std::uint8_t> out, std::size_t& length, std::string_view text);

// The same decoding fed the text in pieces, as it arrives: base64_decode of
// the whole text equals feed() of its pieces followed by finish(). Each call
// writes to out from `used` (updated), never at or beyond out.size(); the
// caller may hand a larger buffer holding the same first `used` bytes each
// time. Both return 0, or -1 once the text is not valid base64 or decodes
// to more than out holds (every later call is then -1 too).
class base64_decoder {
 public:
  int feed(std::string_view text, std::span<std::uint8_t> out, std::size_t& used);
  int finish(std::span<std::uint8_t> out, std::size_t& used);

 private:
  std::uint32_t acc_ = 0;  // sextets of the group being collected
  int n_ = 0;              // how many
  int pads_ = 0;           // '=' seen so far; after the first only white space and '='
  int missing_ = 0;        // '=' the group needs in all
  bool failed_ = false;
};

// Cipher contract. Keys are opaque 8-byte values.
inline constexpr std::size_t crypt_key_size = format::crypt_key_size;
inline constexpr std::size_t crypt_overhead = format::crypt_overhead;  // nonce 12 + tag 16
using crypt_key = std::array<std::uint8_t, crypt_key_size>;

// Prepares the cipher library; safe to call more than once. Returns 0 or -1.
int crypt_loadin();
// Drops the calling thread's ready cipher contexts (and with them the key
// schedules of the documents it handled) and wipes its unused nonces. Container operations call it
// on return, so content keys do not outlive the call that used them.
void crypt_forget();
// Fills key with key_length (must be 8) random bytes from the CSPRNG.
// Returns 0, or -1 on failure (key then zeroed).
int crypt_genkey(std::span<std::uint8_t> key, std::size_t& key_length);
// AES-256-GCM with a key derived from `key` by HKDF-SHA256 and a fresh random
// 12-byte nonce: out = nonce | ciphertext | tag (in.size() + 28 bytes).
// out_length holds the capacity on entry (<= out.size()) and the ciphertext
// length on return. Returns 0, or a negative value when the capacity is too
// small or the cipher fails (nothing meaningful in out then).
int crypt_enc(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
              std::size_t& out_length, const crypt_key& key);
// Inverse of crypt_enc. out_length holds the capacity on entry and the
// plaintext length on return. Returns 0, or a negative value when the input is
// too short, was modified, was made with another key, or does not fit.
int crypt_dec(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
              std::size_t& out_length, const crypt_key& key);

#ifdef VZ_TEST_SEAMS
// Test seam (test build only): the calling thread's nonce batch as it is in
// memory, and how many nonces it has left.
std::span<const std::uint8_t> crypt_nonce_batch_for_test(std::size_t& left);
#endif

// Zeroes n bytes in a way the compiler may not drop (secrets on the stack).
void secure_wipe(void* p, std::size_t n);

}  // namespace vz
