/*
 * Tests the chunk cipher: key generation, sealing with crypt_enc and opening with crypt_dec. The
 * helpers enc() and dec() give each call a buffer with a guard byte behind the allowed capacity
 * and return all that came of it. Sealed data is a 12-byte nonce, the encrypted body and a 16-byte
 * authentication tag, so it is 28 bytes longer than the plain data. The last two tests switch
 * among several keys, on one thread and on four, because contexts are kept per thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "contracts/contracts.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;

// Steps by 13, which is odd, so the bytes repeat only after 256 and a piece of plain data is easy
// to recognise in a search.
bytes pattern(std::size_t n, std::uint8_t seed) {
  bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13);
  return v;
}

vz::crypt_key fresh_key() {
  vz::crypt_key k{};
  // In: the number of key bytes wanted, which must be 8.
  std::size_t n = k.size();
  EXPECT_EQ(vz::crypt_genkey(k, n), 0);
  return k;
}

// Results plus whether the byte right after the capacity was left alone.
struct result {
  int rc;
  std::size_t length;
  bytes out;
  bool guard_intact;
};

constexpr std::uint8_t guard = 0x5A;

// The default capacity has room for a full chunk, 4096 + 28 = 4124. The buffer passed is one byte
// larger than length says, so writing by the size of the buffer would hit the guard.
result enc(const bytes& in, const vz::crypt_key& key, std::size_t cap = 4160) {
  bytes buf(cap + 1, 0);
  buf[cap] = guard;
  std::size_t length = cap;
  const int rc = vz::crypt_enc(in, buf, length, key);
  const bool intact = buf[cap] == guard;
  // After a failure the whole capacity is kept, so that a test can search it for plain data left
  // behind.
  buf.resize(rc == 0 ? length : cap);
  return {rc, length, buf, intact};
}

result dec(const bytes& in, const vz::crypt_key& key, std::size_t cap = 4096) {
  bytes buf(cap + 1, 0);
  buf[cap] = guard;
  std::size_t length = cap;
  const int rc = vz::crypt_dec(in, buf, length, key);
  const bool intact = buf[cap] == guard;
  buf.resize(rc == 0 ? length : cap);
  return {rc, length, buf, intact};
}

TEST(Crypt, LoadinAndGenkey) {
  // Called twice, as repeated loading must succeed too.
  EXPECT_EQ(vz::crypt_loadin(), 0);
  EXPECT_EQ(vz::crypt_loadin(), 0);
  // Two random 8-byte keys are equal by chance once in 2^64.
  EXPECT_NE(fresh_key(), fresh_key());

  vz::crypt_key k;
  // Filled first, so the check below shows that a refused length clears the key and does not
  // merely leave it.
  k.fill(0xEE);
  std::size_t n = 7;
  EXPECT_EQ(vz::crypt_genkey(k, n), -1);
  EXPECT_EQ(k, vz::crypt_key{});
  n = 8;
  EXPECT_EQ(vz::crypt_genkey(std::span(k).first(4), n), -1);  // buffer too small
}

TEST(Crypt, RoundTripSizes) {
  const auto key = fresh_key();
  // Even empty data seals to 28 bytes. The last case opens into a capacity of exactly 1208: room
  // for the plain data is enough, none is needed for the nonce or tag.
  const struct {
    std::size_t plain, cipher, dec_cap;
  } cases[] = {{0, 28, 4096}, {1, 29, 4096}, {4096, 4124, 4096}, {1208, 1236, 1208}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const bytes in = pattern(c.plain, 7);
    const auto e = enc(in, key);
    ASSERT_EQ(e.rc, 0);
    EXPECT_EQ(e.length, c.cipher);
    EXPECT_TRUE(e.guard_intact);
    // A shorter piece could turn up in the output by chance.
    if (c.plain >= 16) {  // the plaintext does not appear in the output
      EXPECT_EQ(std::search(e.out.begin(), e.out.end(), in.begin(), in.begin() + 16), e.out.end());
    }
    const auto d = dec(e.out, key, c.dec_cap);
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.out, in);
    EXPECT_TRUE(d.guard_intact);
  }
}

TEST(Crypt, KnownCiphertextOpens) {
  // Made outside this library (Python "cryptography": HKDF-SHA256 with the
  // library's labels, AES-256-GCM, nonce 00..0b). Containers written by
  // earlier builds open only while this holds.
  const vz::crypt_key key = {1, 2, 3, 4, 5, 6, 7, 8};
  // 43 bytes: 12 of nonce, 15 of body for "container chunk" and 16 of tag. The plain text has to
  // come out exactly, so a change to key derivation, labels or layout fails here even if sealing
  // and opening still agree with each other.
  const bytes sealed = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                        0x0b, 0x09, 0xda, 0xd3, 0x5f, 0x58, 0xae, 0x0f, 0x93, 0xb3, 0xd0,
                        0xfe, 0xaa, 0x70, 0xfd, 0x44, 0xfd, 0x84, 0x4b, 0x72, 0xc8, 0x28,
                        0x56, 0x6e, 0x0d, 0x88, 0x2f, 0xff, 0xc0, 0x3d, 0x92, 0x89};
  const auto d = dec(sealed, key);
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(std::string(d.out.begin(), d.out.end()), "container chunk");
}

TEST(Crypt, FreshNonceEveryCall) {
  const auto key = fresh_key();
  const bytes in = pattern(64, 1);
  const auto a = enc(in, key), b = enc(in, key);
  ASSERT_EQ(a.rc, 0);
  ASSERT_EQ(b.rc, 0);
  // The first 12 bytes are the nonce. GCM loses its protection when a nonce is used twice under
  // one key, so equal input must not give an equal start.
  EXPECT_FALSE(std::equal(a.out.begin(), a.out.begin() + 12, b.out.begin()));
  EXPECT_NE(a.out, b.out);
}

TEST(Crypt, ModifiedTruncatedOrForeignInputFails) {
  const auto key = fresh_key();
  const bytes in = pattern(100, 3);
  const auto e = enc(in, key);
  ASSERT_EQ(e.rc, 0);
  ASSERT_EQ(e.out.size(), 128u);
  // Flips one bit in each of the 128 bytes in turn, so no part of the sealed data may go
  // unchecked.
  for (std::size_t i = 0; i < e.out.size(); ++i) {  // nonce, body and tag
    bytes bad = e.out;
    bad[i] ^= 0x01;
    const auto d = dec(bad, key);
    EXPECT_LT(d.rc, 0) << "byte " << i;
    // Unauthenticated plaintext is not left behind.
    EXPECT_EQ(std::search(d.out.begin(), d.out.end(), in.begin(), in.begin() + 16), d.out.end());
  }
  // 27 is too short for nonce and tag together; 28 has the length of sealed empty data, but its
  // last 16 bytes are not a matching tag; 127 lacks just the last byte.
  for (std::size_t n : {0u, 1u, 27u, 28u, 127u}) {
    EXPECT_LT(dec(bytes(e.out.begin(), e.out.begin() + n), key).rc, 0) << n;
  }
  bytes longer = e.out;
  longer.push_back(0);
  EXPECT_LT(dec(longer, key).rc, 0);
  EXPECT_LT(dec(e.out, fresh_key()).rc, 0);
  EXPECT_EQ(dec(e.out, key).out, in);  // the original still opens after all the failures
}

TEST(Crypt, CapacityTooSmallFailsWithoutWritingPast) {
  const auto key = fresh_key();
  const bytes in = pattern(1208, 5);
  // 1208 + 28 = 1236 is the smallest capacity that works, and one byte less must fail.
  const auto tight = enc(in, key, 1236);
  ASSERT_EQ(tight.rc, 0);
  EXPECT_TRUE(tight.guard_intact);
  const auto small = enc(in, key, 1235);
  EXPECT_LT(small.rc, 0);
  EXPECT_TRUE(small.guard_intact);

  const auto exact = dec(tight.out, key, 1208);
  ASSERT_EQ(exact.rc, 0);
  EXPECT_EQ(exact.out, in);
  const auto short_dec = dec(tight.out, key, 1207);
  EXPECT_LT(short_dec.rc, 0);
  EXPECT_TRUE(short_dec.guard_intact);

  // A capacity larger than the buffer is refused.
  bytes buf(100);
  // 10 bytes would seal to 38 and fit; the call is refused because length claims more than the
  // buffer's 100.
  std::size_t length = 101;
  EXPECT_LT(vz::crypt_enc(pattern(10, 1), buf, length, key), 0);
  // Set again because length is also an output and the call before may have changed it.
  length = 101;
  EXPECT_LT(vz::crypt_dec(tight.out, buf, length, key), 0);
}

TEST(Crypt, ManyKeysInTurnStillRoundTrip) {
  // More keys than contexts kept per thread, used in turn and in both
  // directions as re-keying does.
  std::vector<vz::crypt_key> keys;
  for (int i = 0; i < 6; ++i) keys.push_back(fresh_key());
  // Later rounds come back to keys that others have since pushed out of the kept contexts.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const bytes in = pattern(4096, static_cast<std::uint8_t>(round * 10 + k));
      const auto& old_key = keys[k];
      // The next key in the ring: for k = 5 it is keys[0].
      const auto& new_key = keys[(k + 1) % keys.size()];
      const auto sealed = enc(in, old_key);
      ASSERT_EQ(sealed.rc, 0);
      const auto opened = dec(sealed.out, old_key);
      ASSERT_EQ(opened.rc, 0);
      const auto resealed = enc(opened.out, new_key);
      ASSERT_EQ(resealed.rc, 0);
      // Once sealed under the new key, the data must no longer open with the old one.
      EXPECT_LT(dec(resealed.out, old_key).rc, 0);
      const auto back = dec(resealed.out, new_key);
      ASSERT_EQ(back.rc, 0);
      EXPECT_EQ(back.out, in);
    }
  }
}

TEST(Crypt, ThreadsWithDifferentKeys) {
  constexpr int threads = 4, rounds = 200;
  std::vector<vz::crypt_key> keys;
  for (int i = 0; i < threads; ++i) keys.push_back(fresh_key());
  // Each thread writes just its own element here and in last, so no lock is needed. The counts are
  // checked after the join.
  std::vector<int> failures(threads, 0);
  std::vector<bytes> last(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest lives until after the
    // join.
    pool.emplace_back([&, t] {
      for (int r = 0; r < rounds; ++r) {
        // Sizes run between 1 and 4096: round 110 gives 4071, round 111 wraps to 12.
        const bytes in = pattern(static_cast<std::size_t>(1 + (r * 37) % 4096),
                                 static_cast<std::uint8_t>(t * 50 + r));
        // Own key and a neighbour's, so the per-thread caches overlap.
        const auto& key = keys[(t + r % 2) % threads];
        const auto e = enc(in, key);
        // Nothing is opened when sealing failed; the made-up result with -1 counts as a failure.
        const auto d = e.rc == 0 ? dec(e.out, key) : result{-1, 0, {}, true};
        if (d.rc != 0 || d.out != in) ++failures[t];
        if (r == rounds - 1) last[t] = e.out;
      }
    });
  }
  for (auto& th : pool) th.join();
  for (int t = 0; t < threads; ++t) {
    // The last round is 199, an odd one, so thread t used its neighbour's key: for t = 3 that is
    // keys[0].
    EXPECT_EQ(failures[t], 0) << "thread " << t;
    // What another thread sealed opens here too.
    EXPECT_EQ(dec(last[t], keys[(t + (rounds - 1) % 2) % threads]).rc, 0) << t;
  }
}

}  // namespace
