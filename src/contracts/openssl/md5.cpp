// MD5 through libcrypto's EVP digest interface, and the secure wipe.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "contracts/contracts.hpp"

namespace vz {

namespace {

EVP_MD_CTX* evp(void* impl) { return static_cast<EVP_MD_CTX*>(impl); }

}  // namespace

md5_ctx::~md5_ctx() { EVP_MD_CTX_free(evp(impl_)); }

int md5_init_ctx(md5_ctx& ctx) {
  if (ctx.impl_ == nullptr) {
    ctx.impl_ = EVP_MD_CTX_new();
    if (ctx.impl_ == nullptr) return contract_failed;
  }
  if (EVP_DigestInit_ex(evp(ctx.impl_), EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_reset(evp(ctx.impl_));
    return contract_failed;
  }
  return 0;
}

namespace {

// A context that was never initialised, or was finished (and so reset), has
// no digest attached; adding to it or finishing it again is out of order.
bool md5_ready(void* impl) { return impl != nullptr && EVP_MD_CTX_get0_md(evp(impl)) != nullptr; }

}  // namespace

int md5_process_block(std::span<const std::uint8_t> data, md5_ctx& ctx) {
  if (data.size() != md5_block_size) return contract_failed;
  return md5_process_bytes(data, ctx);
}

int md5_process_bytes(std::span<const std::uint8_t> data, md5_ctx& ctx) {
  if (!md5_ready(ctx.impl_)) return contract_failed;
  if (data.empty()) return 0;
  return EVP_DigestUpdate(evp(ctx.impl_), data.data(), data.size()) == 1 ? 0 : -1;
}

int md5_finish_ctx(md5_ctx& ctx, md5_digest& digest) {
  if (!md5_ready(ctx.impl_)) return contract_failed;
  unsigned int n = 0;
  const bool ok = EVP_DigestFinal_ex(evp(ctx.impl_), digest.data(), &n) == 1 && n == digest.size();
  EVP_MD_CTX_reset(evp(ctx.impl_));  // further use needs md5_init_ctx
  if (!ok) digest.fill(0);
  return ok ? 0 : -1;
}

void secure_wipe(void* p, std::size_t n) {
  if (n > 0) OPENSSL_cleanse(p, n);
}

void alg_md5_buffer(std::span<const std::uint8_t> data, md5_digest& digest) {
  static const unsigned char empty = 0;
  const void* p = data.empty() ? &empty : data.data();
  unsigned int n = 0;
  if (EVP_Digest(p, data.size(), digest.data(), &n, EVP_md5(), nullptr) != 1 ||
      n != digest.size()) {
    digest.fill(0);
  }
}

}  // namespace vz
