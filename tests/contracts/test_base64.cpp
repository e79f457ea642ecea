/*
 * Tests base64_decode on valid text, line layouts, malformed text and tight buffers. An encoder
 * written here supplies input of any size, so the decoder is not checked against itself. Tests
 * call the decoder mostly through decode(), which places a guard byte behind the allowed capacity
 * and reports the result, the length and whether the guard survived. One test calls it directly,
 * to claim more capacity than the buffer has.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "contracts/contracts.hpp"

namespace {

using namespace std::literals;

// Plain encoder, independent of the decoder, with a chosen line width and
// line end (width 0: one line, no break).
std::string encode(std::span<const std::uint8_t> in, std::size_t width = 0,
                   std::string_view eol = "\n") {
  static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string flat;
  // Packs up to three bytes into 24 bits and cuts them into four 6-bit indexes. "fo" gives
  // 0x666f00, so 25, 38, 60 and padding: "Zm8=".
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t v = in[i] << 16;
    if (n > 1) v |= in[i + 1] << 8;
    if (n > 2) v |= in[i + 2];
    flat += a[v >> 18 & 63];
    flat += a[v >> 12 & 63];
    flat += n > 1 ? a[v >> 6 & 63] : '=';
    flat += n > 2 ? a[v & 63] : '=';
  }
  if (width == 0) return flat;
  std::string out;
  // A line end follows each line, the last and shorter one included.
  for (std::size_t i = 0; i < flat.size(); i += width) {
    out += flat.substr(i, width);
    out += eol;
  }
  return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  // The standard fixes the output of mt19937, so a seed gives the same bytes on every platform and
  // a failure can be repeated.
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Differs from the zero fill of the buffer, so an overwrite with zero shows as well.
constexpr std::uint8_t guard = 0xA5;

// Decodes into a buffer one byte larger than `cap`, the extra byte a guard
// that must survive whatever the text holds.
struct decoded {
  int rc;
  std::size_t length;
  std::vector<std::uint8_t> bytes;
  bool guard_intact;
};

// The decoder gets the whole buffer, guard included, while length says one byte less. It must
// therefore keep to length and not to the size of the span.
decoded decode(std::string_view text, std::size_t cap) {
  std::vector<std::uint8_t> buf(cap + 1, 0);
  buf[cap] = guard;
  std::size_t length = cap;
  const int rc = vz::base64_decode(buf, length, text);
  const bool intact = buf[cap] == guard;
  // Drops the guard, and keeps a reported length beyond cap from growing the buffer. The raw
  // length is still returned for the tests to check.
  buf.resize(std::min(length, cap));
  return {rc, length, buf, intact};
}

std::string str(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

TEST(DecodePem, Rfc4648VectorsPaddedAndUnpadded) {
  // Padding may be left out or split by a line break, and white space may stand anywhere. "+/+/"
  // uses the last two letters of the alphabet, 62 and 63.
  const struct {
    std::string_view text, plain;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9vYg", "foob"},
      {"Zm9vYmE", "fooba"},
      {"  \r\n\t", ""},
      {"Zm9v\nYmFy\n", "foobar"},
      {" Zm 9v Ym Fy ", "foobar"},
      {"Zm9vYg=\n=\n", "foob"},
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto r = decode(c.text, 64);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(str(r.bytes), c.plain);
    EXPECT_TRUE(r.guard_intact);
  }
}

TEST(DecodePem, LineLayouts) {
  const auto data = random_bytes(5000, 1);
  const struct {
    // A width of 7 is no multiple of 4, so groups of four characters run across line ends.
    std::size_t width;
    std::string_view eol;
  } layouts[] = {{0, ""}, {64, "\n"}, {76, "\n"}, {64, "\r\n"}, {76, "\r\n"}, {7, " \n"}};
  // 48 bytes encode to exactly 64 characters, one full line; 47 and 49 lie on either side. 4999
  // leaves one byte over after the groups of three, 5000 leaves two.
  for (std::size_t size : {1u, 2u, 3u, 47u, 48u, 49u, 4999u, 5000u}) {
    const auto in = std::span(data).first(size);
    for (const auto& l : layouts) {
      SCOPED_TRACE(testing::Message() << "size " << size << " width " << l.width);
      const auto r = decode(encode(in, l.width, l.eol), size + 10);
      EXPECT_EQ(r.rc, 0);
      EXPECT_EQ(r.bytes, std::vector<std::uint8_t>(in.begin(), in.end()));
    }
  }
}

TEST(DecodePem, InvalidTextIsRefused) {
  // The sv suffix keeps the text with an embedded NUL whole; as a C string it would end after
  // "Zm9v" and be valid. Other entries have a lone last character, data after padding, the wrong
  // number of "=", or letters of the URL alphabet.
  for (std::string_view text :
       {"Zm9v!mFy"sv, "Z"sv, "Zm9vY"sv, "Zg==Zg=="sv, "Zg==x"sv, "Z==="sv, "=Zg="sv, "Zg="sv,
        "Zm8=="sv, "Zm9v\0YmFy"sv, "Zm9v-_"sv, "Zm9v\xc3\xa9"sv}) {
    SCOPED_TRACE(std::string(text));
    const auto r = decode(text, 64);
    EXPECT_EQ(r.rc, -1);
    EXPECT_LE(r.length, 64u);
    EXPECT_TRUE(r.guard_intact);
  }
  // Bytes before the fault are reported as written.
  const auto r = decode("Zm9vYmFy*", 64);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(str(r.bytes), "foobar");
}

TEST(DecodePem, CapacityIsNeverExceeded) {
  const auto data = random_bytes(1000, 2);
  // The small sizes go through each remainder of three, with and without full groups before it.
  for (std::size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 100u, 999u, 1000u}) {
    const auto in = std::span(data).first(size);
    const std::string text = encode(in, 76);
    SCOPED_TRACE(size);
    auto exact = decode(text, size);
    EXPECT_EQ(exact.rc, 0);
    EXPECT_EQ(exact.bytes, std::vector<std::uint8_t>(in.begin(), in.end()));
    EXPECT_TRUE(exact.guard_intact);
    // size - 1 would wrap round to the largest value.
    if (size == 0) continue;
    // One byte short: the decoder fills what fits, even part of a group, and then fails. For "foo"
    // with room for 2 it leaves "fo" and a length of 2.
    auto shorter = decode(text, size - 1);
    EXPECT_EQ(shorter.rc, -1);
    EXPECT_EQ(shorter.length, size - 1);
    EXPECT_EQ(shorter.bytes, std::vector<std::uint8_t>(in.begin(), in.end() - 1));
    EXPECT_TRUE(shorter.guard_intact);
  }
  // A hostile reply far larger than its declared size.
  const auto big = decode(encode(random_bytes(100000, 3), 64), 10);
  EXPECT_EQ(big.rc, -1);
  EXPECT_EQ(big.length, 10u);
  EXPECT_TRUE(big.guard_intact);
}

TEST(DecodePem, CapacityBeyondBufferIsRefused) {
  std::vector<std::uint8_t> buf(4, 0);
  // Three bytes would fit, but the claim of five in a buffer of four is refused before anything is
  // written, and length becomes 0.
  std::size_t length = 5;
  EXPECT_EQ(vz::base64_decode(buf, length, "Zm9v"), -1);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buf, std::vector<std::uint8_t>(4, 0));
}

}  // namespace
