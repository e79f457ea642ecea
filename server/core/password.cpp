/*
 * Turns a password into a self-describing scrypt string and checks passwords against such strings.
 * hash_password draws a salt, runs derive at the default cost and joins cost, salt and hash with
 * '$'; verify_password splits the string, takes cost and salt from it and runs derive again to
 * compare. derive throws when libcrypto fails, so a false result means a mismatch or a malformed
 * string.
 */
#include "core/password.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/random.hpp"

namespace zkq {

namespace {

// OWASP's scrypt row of 32 MiB: N = 2^15, r = 8, p = 3.
constexpr unsigned default_log_n = 15;
constexpr std::uint32_t default_r = 8;
constexpr std::uint32_t default_p = 3;
constexpr std::size_t salt_size = 16;
constexpr std::size_t hash_size = 32;

struct params {
  unsigned log_n = default_log_n;
  std::uint32_t r = default_r;
  std::uint32_t p = default_p;
};

std::vector<std::uint8_t> derive(std::string_view password, std::span<const std::uint8_t> salt,
                                 const params& c) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr),
                                                        EVP_KDF_free);
  if (!kdf) throw std::runtime_error("scrypt is not available");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                EVP_KDF_CTX_free);
  if (!ctx) throw std::runtime_error("out of memory");
  // OSSL_PARAM keeps addresses, not values, so these locals must live until EVP_KDF_derive
  // returns. A log_n of 15 gives N = 32768.
  std::uint64_t n = std::uint64_t{1} << c.log_n;
  std::uint32_t r = c.r;
  std::uint32_t p = c.p;
  // scrypt refuses a cost that needs more than this 1 GiB; the defaults need about 128 * N * r =
  // 32 MiB.
  std::uint64_t maxmem = std::uint64_t{1} << 30;
  // OSSL_PARAM wants non-const pointers; nothing is written through them.
  OSSL_PARAM ps[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end()};
  std::vector<std::uint8_t> out(hash_size);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), ps) != 1) {
    throw std::runtime_error("scrypt failed");
  }
  return out;
}

// Empty text succeeds with an empty out, so callers check the length themselves; on failure out
// may hold the bytes read so far.
bool unhex(std::string_view text, std::vector<std::uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    // from_chars stops at the first non-digit without an error: "4g" yields 4, and only the end
    // pointer shows that a character was left.
    if (ec != std::errc() || p != text.data() + i + 2) return false;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

// The whole text must be one number in T's range: "15x", "" and an overflowing value are all
// refused.
template <typename T>
bool number(std::string_view text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// Splits "a$b$c" into exactly n parts.
bool split(std::string_view s, std::size_t n, std::vector<std::string_view>& parts) {
  parts.clear();
  for (;;) {
    std::size_t at = s.find('$');
    // Without a further '$', at is npos and substr takes the rest. Empty parts count, so "a$$b"
    // has three.
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return parts.size() == n;
}

}  // namespace

std::string hash_password(std::string_view password) {
  std::array<std::uint8_t, salt_size> salt{};
  random_bytes(salt);
  params c;
  std::vector<std::uint8_t> h = derive(password, salt, c);
  // At the defaults this reads "scrypt$15$8$3$", 32 salt digits, '$' and 64 hash digits.
  return "scrypt$" + std::to_string(c.log_n) + "$" + std::to_string(c.r) + "$" +
         std::to_string(c.p) + "$" + hex(salt) + "$" + hex(h);
}

bool verify_password(std::string_view password, std::string_view encoded) {
  std::vector<std::string_view> parts;
  params c;
  std::vector<std::uint8_t> salt, want;
  // split runs first, so parts[0] to parts[5] exist before they are read. The cost comes from the
  // string and sets the work done, so it is bounded before derive uses it.
  bool well_formed = split(encoded, 6, parts) && parts[0] == "scrypt" &&
                     number(parts[1], c.log_n) && number(parts[2], c.r) && number(parts[3], c.p) &&
                     c.log_n >= 10 && c.log_n <= 20 && c.r >= 1 && c.r <= 32 && c.p >= 1 &&
                     c.p <= 16 && unhex(parts[4], salt) && unhex(parts[5], want) && !salt.empty() &&
                     want.size() == hash_size;
  if (!well_formed) {
    // The same work as a real check, then no.
    std::array<std::uint8_t, salt_size> dummy{};
    // Fresh defaults are used because c may be half parsed here.
    derive(password, dummy, params{});
    return false;
  }
  std::vector<std::uint8_t> got = derive(password, salt, c);
  // The comparison takes the same time wherever the bytes differ; both buffers are hash_size long
  // by now.
  return CRYPTO_memcmp(got.data(), want.data(), hash_size) == 0;
}

}  // namespace zkq
