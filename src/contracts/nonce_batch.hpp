// Nonces drawn from the random source a batch at a time: one call of the
// generator per 256 chunks instead of one per chunk. Each nonce leaves the
// batch once and its bytes are zeroed as it goes, so none is handed out
// twice; the rest is wiped with the thread's key material (crypt_forget) and
// when the thread ends, so no batch outlives the call that drew it (nor
// reaches a process forked after it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "contracts/contracts.hpp"

namespace vz {

class nonce_batch {
 public:
  static constexpr std::size_t nonce_size = format::crypt_nonce_size;
  static constexpr std::size_t count = 256;

  nonce_batch() = default;
  nonce_batch(const nonce_batch&) = delete;
  nonce_batch& operator=(const nonce_batch&) = delete;
  ~nonce_batch() { wipe(); }

  // Copies the next nonce into out (nonce_size bytes); refills the batch
  // with fill(span) (true on success) when it is used up. False when the
  // generator fails (the batch is then empty).
  template <class Fill>
  bool draw(std::uint8_t* out, Fill&& fill) {
    if (next_ == count) {
      if (!fill(std::span<std::uint8_t>(bytes_))) {
        wipe();
        return false;
      }
      next_ = 0;
    }
    std::uint8_t* at = bytes_.data() + next_ * nonce_size;
    std::memcpy(out, at, nonce_size);
    secure_wipe(at, nonce_size);
    ++next_;
    return true;
  }

  void wipe() {
    secure_wipe(bytes_.data(), bytes_.size());
    next_ = count;
  }

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::size_t left() const { return count - next_; }

 private:
  std::array<std::uint8_t, count * nonce_size> bytes_{};
  std::size_t next_ = count;  // count: empty
};

}  // namespace vz
