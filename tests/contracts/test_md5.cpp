/*
 * Tests MD5 in one call and in pieces against fixed digests. A context must go through
 * md5_init_ctx, then any number of blocks or bytes, then md5_finish_ctx; calls outside that order
 * must fail. md5_split() and md5_once() take the two ways over the same data, and hex() turns
 * their digests into text for comparison.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "contracts/contracts.hpp"

namespace {

std::string hex(const vz::md5_digest& d) {
  std::string s;
  // Two digits and the terminating NUL. The padded format keeps a leading zero, without which
  // digests would not line up.
  char b[3];
  for (auto v : d) {
    std::snprintf(b, sizeof b, "%02x", v);
    s += b;
  }
  return s;
}

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Same bytes as the reference digests below were computed over.
std::vector<std::uint8_t> generated(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // The pattern repeats after 251 bytes, a prime, so it does not line up with block borders and
  // swapped blocks would change the digest. Changing the formula makes the digests for 4095 to
  // 8197 bytes invalid.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 31 + 7) % 251);
  return v;
}

// Feeds data the way the container reader does: whole 4096-byte blocks, then
// the rest as bytes.
std::string md5_split(std::span<const std::uint8_t> data) {
  vz::md5_ctx ctx;
  EXPECT_EQ(vz::md5_init_ctx(ctx), 0);
  std::size_t off = 0;
  // off never passes the size, so the subtraction cannot wrap. 8197 bytes give two blocks and 5
  // bytes; 4096 give one block and an empty rest, which must be accepted.
  for (; data.size() - off >= vz::md5_block_size; off += vz::md5_block_size) {
    EXPECT_EQ(vz::md5_process_block(data.subspan(off, vz::md5_block_size), ctx), 0);
  }
  EXPECT_EQ(vz::md5_process_bytes(data.subspan(off), ctx), 0);
  vz::md5_digest d{};
  EXPECT_EQ(vz::md5_finish_ctx(ctx, d), 0);
  return hex(d);
}

std::string md5_once(std::span<const std::uint8_t> data) {
  vz::md5_digest d{};
  vz::alg_md5_buffer(data, d);
  return hex(d);
}

TEST(Md5, Rfc1321Vectors) {
  // The 62-character text does not leave room for MD5's padding in its 64-byte block, and the
  // 80-digit text is longer than one block.
  const struct {
    std::string_view text, digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(md5_once(bytes(c.text)), c.digest);
    EXPECT_EQ(md5_split(bytes(c.text)), c.digest);
    // Byte by byte: pieces must chain in order.
    vz::md5_ctx ctx;
    ASSERT_EQ(vz::md5_init_ctx(ctx), 0);
    for (std::size_t i = 0; i < c.text.size(); ++i) {
      ASSERT_EQ(vz::md5_process_bytes(bytes(c.text).subspan(i, 1), ctx), 0);
    }
    vz::md5_digest d{};
    ASSERT_EQ(vz::md5_finish_ctx(ctx, d), 0);
    EXPECT_EQ(hex(d), c.digest);
  }
}

TEST(Md5, BlockAndBytesSplitMatchesOneShot) {
  // One byte below, at and above a whole block, then two blocks with a short rest.
  const struct {
    std::size_t size;
    std::string_view digest;
  } cases[] = {
      {0, "d41d8cd98f00b204e9800998ecf8427e"},    {4095, "56bb57e0d329ffeefe0a9bf3cc2c242c"},
      {4096, "5ce632ed79ee7f3783502778dde1dbc5"}, {4097, "5eb5d472366f847ff9f5686d5759b5f6"},
      {8197, "5a0cc262f0a830311b22842eefa6525e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const auto data = generated(c.size);
    EXPECT_EQ(md5_split(data), c.digest);
    EXPECT_EQ(md5_once(data), c.digest);
  }
}

TEST(Md5, BlockOfWrongSizeIsRefusedAndAddsNothing) {
  // Long enough for the largest try: two whole blocks in one call are refused as well.
  const auto data = generated(2 * vz::md5_block_size);
  vz::md5_ctx ctx;
  ASSERT_EQ(vz::md5_init_ctx(ctx), 0);
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, vz::md5_block_size - 1,
                        vz::md5_block_size + 1, 2 * vz::md5_block_size}) {
    EXPECT_EQ(vz::md5_process_block(std::span(data).first(n), ctx), -1) << n;
  }
  vz::md5_digest d{};
  ASSERT_EQ(vz::md5_finish_ctx(ctx, d), 0);
  // The digest of empty input, so none of the refused blocks was added.
  EXPECT_EQ(hex(d), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, CallsOutOfOrderFailAndReinitStartsAfresh) {
  // Never initialised. The block passed below has the right size, so its refusal comes from the
  // state of the context.
  vz::md5_ctx fresh;
  vz::md5_digest d{};
  EXPECT_EQ(vz::md5_process_bytes(bytes("abc"), fresh), -1);
  EXPECT_EQ(vz::md5_process_block(generated(vz::md5_block_size), fresh), -1);
  EXPECT_EQ(vz::md5_finish_ctx(fresh, d), -1);

  vz::md5_ctx ctx;
  ASSERT_EQ(vz::md5_init_ctx(ctx), 0);
  ASSERT_EQ(vz::md5_process_bytes(bytes("junk"), ctx), 0);
  ASSERT_EQ(vz::md5_finish_ctx(ctx, d), 0);
  // Finishing closes a context to more data and to a second finish until it is initialised again.
  EXPECT_EQ(vz::md5_process_bytes(bytes("abc"), ctx), -1);  // finished
  EXPECT_EQ(vz::md5_finish_ctx(ctx, d), -1);

  ASSERT_EQ(vz::md5_init_ctx(ctx), 0);
  ASSERT_EQ(vz::md5_process_bytes(bytes("junk"), ctx), 0);
  ASSERT_EQ(vz::md5_init_ctx(ctx), 0);  // restart drops what was added
  ASSERT_EQ(vz::md5_process_bytes(bytes("abc"), ctx), 0);
  ASSERT_EQ(vz::md5_finish_ctx(ctx, d), 0);
  // The digest of "abc" alone: neither the finished run nor the dropped "junk" has left a trace.
  EXPECT_EQ(hex(d), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
