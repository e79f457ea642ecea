// The cipher contract on CNG: AES-256-GCM under a key derived from the
// 8-byte container key by HKDF-SHA256, with the layout of the OpenSSL build
// (nonce | ciphertext | tag), so that either build opens the other's files.
//
// As there, each thread keeps a few ready key objects (HKDF and key schedule
// done) for the keys it used last: a wrap encrypts one chunk per call, and a
// re-key alternates two keys. A CNG key object serves both directions.
#include <climits>
#include <cstring>
#include <new>

#include "../nonce_batch.hpp"
#include "cng.hpp"
#include "contracts/contracts.hpp"

namespace vz {

namespace {

using format::crypt_aes_key_size;
using format::crypt_nonce_size;
using format::crypt_tag_size;

bool same_key(const crypt_key& a, const crypt_key& b) {
  unsigned char diff = 0;  // in constant time
  for (std::size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i];
  return diff == 0;
}

// HKDF-SHA256 (RFC 5869): extract with the library's salt, expand with its
// info, as the OpenSSL build's EVP HKDF does.
BCRYPT_KEY_HANDLE make_key(const crypt_key& key) {
  std::uint8_t prk[sha256_size];
  std::uint8_t aes[crypt_aes_key_size];
  BCRYPT_KEY_HANDLE k = nullptr;
  const auto* salt = reinterpret_cast<const std::uint8_t*>(format::crypt_hkdf_salt.data());
  if (hmac_sha256({salt, format::crypt_hkdf_salt.size()}, key, prk) == 0 &&
      hkdf_expand_sha256(prk, format::crypt_hkdf_info, aes) == 0) {
    if (!cng::ok(BCryptGenerateSymmetricKey(cng::providers().aes_gcm, &k, nullptr, 0, aes,
                                            sizeof aes, 0))) {
      k = nullptr;
    }
  }
  secure_wipe(prk, sizeof prk);
  secure_wipe(aes, sizeof aes);
  return k;
}

struct crypt_slot {
  crypt_key key{};
  BCRYPT_KEY_HANDLE handle = nullptr;  // null: slot empty
  unsigned long last_use = 0;

  void clear() {
    if (handle != nullptr) BCryptDestroyKey(handle);  // wipes the key schedule
    handle = nullptr;
    secure_wipe(key.data(), key.size());
    last_use = 0;
  }
};

class crypt_cache {
 public:
  crypt_cache() = default;
  crypt_cache(const crypt_cache&) = delete;
  crypt_cache& operator=(const crypt_cache&) = delete;
  ~crypt_cache() { clear_all(); }

  // The key object for key; null on failure.
  BCRYPT_KEY_HANDLE get(const crypt_key& key) {
    crypt_slot* victim = &slots_[0];
    for (auto& s : slots_) {
      if (s.handle != nullptr && same_key(s.key, key)) {
        s.last_use = ++clock_;
        return s.handle;
      }
      if (s.handle == nullptr || (victim->handle != nullptr && s.last_use < victim->last_use)) {
        victim = &s;
      }
    }
    victim->clear();
    BCRYPT_KEY_HANDLE h = make_key(key);
    if (h == nullptr) return nullptr;
    victim->handle = h;
    victim->key = key;
    victim->last_use = ++clock_;
    return h;
  }

  void clear_all() {
    for (auto& s : slots_) s.clear();
  }

 private:
  crypt_slot slots_[4];
  unsigned long clock_ = 0;
};

bool fill_nonces(std::span<std::uint8_t> bytes) {
  return cng::ok(BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()),
                                 BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

// What a thread keeps between chunks: its ready key objects and its nonces.
struct thread_cipher {
  crypt_cache keys;
  nonce_batch nonces;
};

// Each thread's state lives in fiber-local storage, released by the
// callback the system runs as the thread ends. Not a thread_local: with
// MinGW's emulated TLS the destructor of a thread_local may run after its
// storage was freed, and the wipe then writes into the heap.
void WINAPI drop_state(void* state) { delete static_cast<thread_cipher*>(state); }

class thread_states {
 public:
  thread_states() : index_(FlsAlloc(drop_state)) {}
  thread_states(const thread_states&) = delete;
  thread_states& operator=(const thread_states&) = delete;
  // At unload: FlsFree runs drop_state for every thread's state.
  ~thread_states() {
    if (index_ != FLS_OUT_OF_INDEXES) FlsFree(index_);
  }

  // The calling thread's state, made on first use when `make`; null when
  // there is none (or no memory or index for one).
  thread_cipher* mine(bool make) {
    if (index_ == FLS_OUT_OF_INDEXES) return nullptr;
    auto* t = static_cast<thread_cipher*>(FlsGetValue(index_));
    if (t != nullptr || !make) return t;
    t = new (std::nothrow) thread_cipher;
    if (t != nullptr && !FlsSetValue(index_, t)) {
      delete t;
      t = nullptr;
    }
    return t;
  }

 private:
  DWORD index_;
};

thread_states& states() {
  static thread_states all;
  return all;
}

// A key object for key: the thread's cached one (owned by the cache, `own`
// left null), or, without a state, a fresh one the caller destroys.
struct key_use {
  BCRYPT_KEY_HANDLE handle = nullptr;
  BCRYPT_KEY_HANDLE own = nullptr;
  key_use(thread_cipher* state, const crypt_key& key) {
    if (state != nullptr) {
      handle = state->keys.get(key);
    } else {
      handle = own = make_key(key);
    }
  }
  key_use(const key_use&) = delete;
  key_use& operator=(const key_use&) = delete;
  ~key_use() {
    if (own != nullptr) BCryptDestroyKey(own);
  }
};

bool draw_nonce(thread_cipher* state, std::uint8_t* nonce) {
  if (state != nullptr) return state->nonces.draw(nonce, fill_nonces);
  return fill_nonces({nonce, crypt_nonce_size});
}

constexpr std::size_t crypt_max_plain = ULONG_MAX - crypt_overhead;

PUCHAR in(const std::uint8_t* p, std::size_t n) { return cng::in({p, n}); }

}  // namespace

void crypt_forget() {
  if (thread_cipher* t = states().mine(false)) {
    t->keys.clear_all();
    t->nonces.wipe();
  }
}

#ifdef VZ_TEST_SEAMS
std::span<const std::uint8_t> crypt_nonce_batch_for_test(std::size_t& left) {
  thread_cipher* t = states().mine(false);
  left = t != nullptr ? t->nonces.left() : 0;
  return t != nullptr ? t->nonces.bytes() : std::span<const std::uint8_t>();
}
#endif

int crypt_loadin() { return cng::providers().ok ? 0 : -1; }

int crypt_genkey(std::span<std::uint8_t> key, std::size_t& key_length) {
  if (key_length != crypt_key_size || key.size() < crypt_key_size ||
      !cng::ok(BCryptGenRandom(nullptr, key.data(), static_cast<ULONG>(crypt_key_size),
                               BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    if (!key.empty()) secure_wipe(key.data(), key.size());
    return contract_failed;
  }
  return 0;
}

int crypt_enc(std::span<const std::uint8_t> in_bytes, std::span<std::uint8_t> out,
              std::size_t& out_length, const crypt_key& key) {
  const std::size_t cap = out_length;
  out_length = 0;
  if (cap > out.size() || in_bytes.size() > crypt_max_plain ||
      cap < in_bytes.size() + crypt_overhead) {
    return contract_failed;
  }
  if (!cng::providers().ok) return contract_cipher_failed;
  thread_cipher* const state = states().mine(true);
  const key_use use(state, key);
  BCRYPT_KEY_HANDLE k = use.handle;
  if (k == nullptr) return contract_cipher_failed;
  std::uint8_t* nonce = out.data();
  std::uint8_t* body = nonce + crypt_nonce_size;
  std::uint8_t* tag = body + in_bytes.size();
  // The nonce is fresh per call (from the thread's batch, each handed out
  // once): GCM under a repeated nonce loses both confidentiality and
  // integrity.
  bool ok = draw_nonce(state, nonce);
  if (ok) {
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = nonce;
    info.cbNonce = static_cast<ULONG>(crypt_nonce_size);
    info.pbTag = tag;
    info.cbTag = static_cast<ULONG>(crypt_tag_size);
    ULONG n = 0;
    ok = cng::ok(BCryptEncrypt(
             k, in(in_bytes.data(), in_bytes.size()), static_cast<ULONG>(in_bytes.size()), &info,
             nullptr, 0, in(body, in_bytes.size()), static_cast<ULONG>(in_bytes.size()), &n, 0)) &&
         n == in_bytes.size();
  }
  if (!ok) {
    if (cap > 0) secure_wipe(out.data(), cap);
    return contract_cipher_failed;
  }
  out_length = in_bytes.size() + crypt_overhead;
  return 0;
}

int crypt_dec(std::span<const std::uint8_t> in_bytes, std::span<std::uint8_t> out,
              std::size_t& out_length, const crypt_key& key) {
  const std::size_t cap = out_length;
  out_length = 0;
  if (cap > out.size() || in_bytes.size() < crypt_overhead ||
      in_bytes.size() - crypt_overhead > cap ||
      in_bytes.size() - crypt_overhead > crypt_max_plain) {
    return contract_failed;
  }
  const std::size_t plain = in_bytes.size() - crypt_overhead;
  if (!cng::providers().ok) return contract_cipher_failed;
  thread_cipher* const state = states().mine(true);
  const key_use use(state, key);
  BCRYPT_KEY_HANDLE k = use.handle;
  if (k == nullptr) return contract_cipher_failed;
  std::uint8_t nonce[crypt_nonce_size];
  std::uint8_t tag[crypt_tag_size];
  std::memcpy(nonce, in_bytes.data(), sizeof nonce);
  std::memcpy(tag, in_bytes.data() + crypt_nonce_size + plain, sizeof tag);
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = nonce;
  info.cbNonce = sizeof nonce;
  info.pbTag = tag;
  info.cbTag = sizeof tag;
  ULONG n = 0;
  // A tag mismatch (STATUS_AUTH_TAG_MISMATCH) is the usual failure.
  const bool authentic =
      cng::ok(BCryptDecrypt(k, in(in_bytes.data() + crypt_nonce_size, plain),
                            static_cast<ULONG>(plain), &info, nullptr, 0, in(out.data(), plain),
                            static_cast<ULONG>(plain), &n, 0)) &&
      n == plain;
  if (!authentic) {
    if (plain > 0) secure_wipe(out.data(), plain);  // never hand out unauthenticated bytes
    return contract_cipher_failed;
  }
  out_length = plain;
  return 0;
}

}  // namespace vz
