// The cipher contract: AES-256-GCM under a key derived from the 8-byte
// container key by HKDF-SHA256.
//
// A file is wrapped one 4096-byte chunk per call, and re-keying alternates
// decryption under the old key with encryption under the new one, so each
// thread keeps a few ready cipher contexts (key schedule done, only the nonce
// left to set) keyed by the 8-byte key and direction. The cache is
// thread_local: no locking, no sharing, and it is wiped when the thread ends.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "../nonce_batch.hpp"
#include "contracts/contracts.hpp"
#include "init.hpp"

namespace vz {

namespace {

using format::crypt_aes_key_size;
using format::crypt_nonce_size;
using format::crypt_tag_size;

// Derives the AES key from the 8-byte key. Returns false on failure.
bool crypt_derive(const crypt_key& key, unsigned char (&aes)[crypt_aes_key_size]) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (kctx == nullptr) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_SALT, const_cast<char*>(format::crypt_hkdf_salt.data()),
                             format::crypt_hkdf_salt.size()),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_INFO, const_cast<char*>(format::crypt_hkdf_info.data()),
                             format::crypt_hkdf_info.size()),
                         OSSL_PARAM_construct_end()};
  const bool ok = EVP_KDF_derive(kctx, aes, sizeof aes, params) == 1;
  EVP_KDF_CTX_free(kctx);
  return ok;
}

struct crypt_slot {
  crypt_key key{};
  bool encrypt = false;
  EVP_CIPHER_CTX* ctx = nullptr;  // null: slot empty
  unsigned long last_use = 0;

  void clear() {
    EVP_CIPHER_CTX_free(ctx);  // wipes the key schedule
    ctx = nullptr;
    OPENSSL_cleanse(key.data(), key.size());
    last_use = 0;
  }
};

class crypt_cache {
 public:
  crypt_cache() = default;
  crypt_cache(const crypt_cache&) = delete;
  crypt_cache& operator=(const crypt_cache&) = delete;
  ~crypt_cache() {
    for (auto& s : slots_) s.clear();
  }

  // A context holding the derived key for (key, direction), nonce not yet
  // set; null on failure.
  EVP_CIPHER_CTX* get(const crypt_key& key, bool encrypt) {
    crypt_slot* victim = &slots_[0];
    for (auto& s : slots_) {
      if (s.ctx != nullptr && s.encrypt == encrypt &&
          CRYPTO_memcmp(s.key.data(), key.data(), key.size()) == 0) {
        s.last_use = ++clock_;
        return s.ctx;
      }
      if (s.ctx == nullptr || (victim->ctx != nullptr && s.last_use < victim->last_use))
        victim = &s;
    }
    victim->clear();
    EVP_CIPHER_CTX* ctx = make(key, encrypt);
    if (ctx == nullptr) return nullptr;
    victim->ctx = ctx;
    victim->key = key;
    victim->encrypt = encrypt;
    victim->last_use = ++clock_;
    return ctx;
  }

  void clear_all() {
    for (auto& s : slots_) s.clear();
  }

  // Drops the context after a failed operation so no half-used state lingers.
  void forget(EVP_CIPHER_CTX* ctx) {
    for (auto& s : slots_) {
      if (s.ctx == ctx) s.clear();
    }
  }

 private:
  static EVP_CIPHER_CTX* make(const crypt_key& key, bool encrypt) {
    unsigned char aes[crypt_aes_key_size];
    EVP_CIPHER_CTX* ctx = nullptr;
    if (crypt_derive(key, aes)) {
      ctx = EVP_CIPHER_CTX_new();
      if (ctx != nullptr &&
          EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, aes, nullptr, encrypt ? 1 : 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        ctx = nullptr;
      }
    }
    OPENSSL_cleanse(aes, sizeof aes);
    return ctx;
  }

  crypt_slot slots_[4];
  unsigned long clock_ = 0;
};

thread_local crypt_cache crypt_contexts;
thread_local nonce_batch crypt_nonces;

bool fill_nonces(std::span<std::uint8_t> bytes) {
  return RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
}

// EVP takes int lengths; chunks are far smaller, anything near the limit is
// refused rather than split.
constexpr std::size_t crypt_max_plain = INT_MAX - crypt_overhead;

}  // namespace

void crypt_forget() {
  crypt_contexts.clear_all();
  crypt_nonces.wipe();
}

#ifdef VZ_TEST_SEAMS
std::span<const std::uint8_t> crypt_nonce_batch_for_test(std::size_t& left) {
  left = crypt_nonces.left();
  return crypt_nonces.bytes();
}
#endif

int crypt_loadin() { return openssl_prepare() ? 0 : -1; }

int crypt_genkey(std::span<std::uint8_t> key, std::size_t& key_length) {
  if (key_length != crypt_key_size || key.size() < crypt_key_size ||
      RAND_bytes(key.data(), static_cast<int>(crypt_key_size)) != 1) {
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
    return contract_failed;
  }
  return 0;
}

int crypt_enc(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
              std::size_t& out_length, const crypt_key& key) {
  const std::size_t cap = out_length;
  out_length = 0;
  if (cap > out.size() || in.size() > crypt_max_plain || cap < in.size() + crypt_overhead) {
    return contract_failed;
  }
  EVP_CIPHER_CTX* ctx = crypt_contexts.get(key, true);
  if (ctx == nullptr) return contract_cipher_failed;
  std::uint8_t* nonce = out.data();
  std::uint8_t* body = nonce + crypt_nonce_size;
  std::uint8_t* tag = body + in.size();
  int n = 0;
  // The nonce is fresh per call (from the thread's batch, each handed out
  // once): GCM under a repeated nonce loses both confidentiality and
  // integrity.
  bool ok = crypt_nonces.draw(nonce, fill_nonces) &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1;
  if (ok && !in.empty()) {  // a null output would make EVP take the input as AAD
    ok = EVP_EncryptUpdate(ctx, body, &n, in.data(), static_cast<int>(in.size())) == 1 &&
         static_cast<std::size_t>(n) == in.size();
  }
  ok = ok && EVP_EncryptFinal_ex(ctx, tag, &n) == 1 && n == 0 &&
       EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(crypt_tag_size), tag) == 1;
  if (!ok) {
    crypt_contexts.forget(ctx);
    if (cap > 0) OPENSSL_cleanse(out.data(), cap);
    return contract_cipher_failed;
  }
  out_length = in.size() + crypt_overhead;
  return 0;
}

int crypt_dec(std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
              std::size_t& out_length, const crypt_key& key) {
  const std::size_t cap = out_length;
  out_length = 0;
  if (cap > out.size() || in.size() < crypt_overhead || in.size() - crypt_overhead > cap ||
      in.size() - crypt_overhead > crypt_max_plain) {
    return contract_failed;
  }
  const std::size_t plain = in.size() - crypt_overhead;
  EVP_CIPHER_CTX* ctx = crypt_contexts.get(key, false);
  if (ctx == nullptr) return contract_cipher_failed;
  const std::uint8_t* nonce = in.data();
  const std::uint8_t* body = nonce + crypt_nonce_size;
  std::uint8_t tag[crypt_tag_size];
  std::memcpy(tag, body + plain, sizeof tag);
  int n = 0;
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1;
  if (ok && plain > 0) {
    ok = EVP_DecryptUpdate(ctx, out.data(), &n, body, static_cast<int>(plain)) == 1 &&
         static_cast<std::size_t>(n) == plain;
  }
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(sizeof tag), tag) == 1;
  // Final checks the tag; a mismatch is the usual failure, not a broken
  // context, so the context stays cached.
  const bool authentic = ok && EVP_DecryptFinal_ex(ctx, out.data() + plain, &n) == 1;
  if (!authentic) {
    if (!ok) crypt_contexts.forget(ctx);
    if (plain > 0) OPENSSL_cleanse(out.data(), plain);  // never hand out unauthenticated bytes
    return contract_cipher_failed;
  }
  out_length = plain;
  return 0;
}

}  // namespace vz
