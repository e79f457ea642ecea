// MD5 on CNG, and the secure wipe. An incremental context keeps one
// reusable hash object: finishing resets it for the next file.
#include <algorithm>
#include <climits>
#include <new>

#include "cng.hpp"
#include "contracts/contracts.hpp"

namespace vz {

namespace {

// Computes MD5 through CNG, either in one call or piecewise through a context whose opaque pointer
// leads to a hash handle and a flag. md5_init_ctx creates that state on first use and raises the
// flag, the process calls need it raised, and md5_finish_ctx lowers it. Each digest therefore
// starts with a new init, while the hash object stays until the context is destroyed.
struct md5_state {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool active = false;  // initialised and not yet finished
};

md5_state* state(void* impl) { return static_cast<md5_state*>(impl); }

}  // namespace

md5_ctx::~md5_ctx() {
  if (md5_state* s = state(impl_)) {
    if (s->hash != nullptr) BCryptDestroyHash(s->hash);
    delete s;
  }
}

int md5_init_ctx(md5_ctx& ctx) {
  const cng::algorithms& a = cng::providers();
  if (!a.ok) return contract_failed;
  if (ctx.impl_ == nullptr) {
    auto* s = new (std::nothrow) md5_state;
    if (s == nullptr) return contract_failed;
    if (!cng::ok(
            BCryptCreateHash(a.md5, &s->hash, nullptr, 0, nullptr, 0, BCRYPT_HASH_REUSABLE_FLAG))) {
      delete s;
      return contract_failed;
    }
    ctx.impl_ = s;
  }
  md5_state* s = state(ctx.impl_);
  if (s->active) {  // a computation left unfinished: finishing resets the object
    md5_digest scrap;
    if (!cng::ok(BCryptFinishHash(s->hash, scrap.data(), static_cast<ULONG>(scrap.size()), 0))) {
      return contract_failed;
    }
  }
  s->active = true;
  return 0;
}

int md5_process_block(std::span<const std::uint8_t> data, md5_ctx& ctx) {
  if (data.size() != md5_block_size) return contract_failed;
  return md5_process_bytes(data, ctx);
}

int md5_process_bytes(std::span<const std::uint8_t> data, md5_ctx& ctx) {
  md5_state* s = state(ctx.impl_);
  if (s == nullptr || !s->active) return contract_failed;
  // CNG takes the length as a ULONG, so a longer span goes in over several calls: ULONG_MAX + 10
  // bytes make one call of ULONG_MAX and one of 10. An empty span makes no call and succeeds.
  for (std::size_t done = 0; done < data.size();) {
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size() - done, ULONG_MAX));
    if (!cng::ok(BCryptHashData(s->hash, const_cast<PUCHAR>(data.data() + done), n, 0))) {
      return contract_failed;
    }
    done += n;
  }
  return 0;
}

int md5_finish_ctx(md5_ctx& ctx, md5_digest& digest) {
  md5_state* s = state(ctx.impl_);
  if (s == nullptr || !s->active) return contract_failed;
  // Cleared before the call, so that after a failed finish, too, the context refuses data until
  // the next init.
  s->active = false;  // further use needs md5_init_ctx
  if (!cng::ok(BCryptFinishHash(s->hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    digest.fill(0);
    return contract_failed;
  }
  return 0;
}

void alg_md5_buffer(std::span<const std::uint8_t> data, md5_digest& digest) {
  const cng::algorithms& a = cng::providers();
  if (!a.ok || data.size() > ULONG_MAX ||
      !cng::ok(BCryptHash(a.md5, nullptr, 0, cng::in(data), static_cast<ULONG>(data.size()),
                          digest.data(), static_cast<ULONG>(digest.size())))) {
    // With no return value, a failure shows only as an all-zero digest.
    digest.fill(0);
  }
}

void secure_wipe(void* p, std::size_t n) {
  if (n > 0) SecureZeroMemory(p, n);
}

}  // namespace vz
