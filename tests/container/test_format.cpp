#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "api/codes.hpp"
#include "container/format.hpp"
#include "records/records.hpp"
#include "support/fake_vsh.hpp"

namespace {

using vz::test::temp_dir;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hex(std::span<const std::uint8_t> b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (auto v : b) {
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

// MD5 of no bytes, as every MD5 tool gives it.
constexpr std::uint8_t empty_md5[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                        0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};

const vz::crypt_key key_a{1, 2, 3, 4, 5, 6, 7, 8};
const vz::crypt_key key_b{8, 7, 6, 5, 4, 3, 2, 1};

class Format : public ::testing::Test {
 protected:
  vz::plat_file open_with(std::string_view content) {
    std::string path = dir_.file("f" + std::to_string(++n_));
    vz::test::write_file(path, content);
    return vz::plat_open(path.c_str(), vz::open_read);
  }
  // A header of length 0, whose digest is that of no bytes, padded to size.
  static std::string empty_header(std::size_t size) {
    std::string s(2, '\0');
    s.append(reinterpret_cast<const char*>(empty_md5), 16);
    s.resize(size, 'x');
    return s;
  }
  static std::string sealed(const vz::tag_block& tag, const vz::crypt_key& key) {
    std::array<std::uint8_t, vz::tag_header_size + vz::tag_max> out;
    std::int64_t n = vz::seal_tag_header(tag, key, out);
    EXPECT_GT(n, 0);
    return std::string(reinterpret_cast<const char*>(out.data()), n > 0 ? std::size_t(n) : 0);
  }
  static std::string chunk(std::string_view payload) {
    std::string s;
    s += static_cast<char>(payload.size() >> 8);
    s += static_cast<char>(payload.size() & 0xff);
    s.append(payload);
    return s;
  }
  static std::string seal_chunk(std::string_view plain, const vz::crypt_key& key) {
    std::array<std::uint8_t, vz::crypt_capacity> out;
    std::size_t length = out.size();
    EXPECT_EQ(vz::crypt_enc(bytes(plain), out, length, key), 0);
    return chunk({reinterpret_cast<const char*>(out.data()), length});
  }

  temp_dir dir_;
  int n_ = 0;
};

TEST_F(Format, HeaderNeedsTheMinimumSize) {
  // The same valid header: a 1225-byte file is no container, 1226 is.
  EXPECT_EQ(vz::read_tag_header(open_with(empty_header(1225)), nullptr, nullptr), -1);
  auto f = open_with(empty_header(1226));
  EXPECT_EQ(vz::read_tag_header(f, nullptr, nullptr), 0);
  EXPECT_EQ(vz::plat_seek(f, 0, vz::plat_whence::current), 18);
}

TEST_F(Format, SealedHeaderRoundTripsAndLeavesThePositionAtTheFirstChunk) {
  vz::tag_block tag;
  for (std::size_t i = 0; i < tag.size(); ++i) tag[i] = static_cast<std::uint8_t>(i * 7);
  std::string head = sealed(tag, key_a);
  ASSERT_EQ(head.size(), 18u + 1208 + 28);
  EXPECT_EQ(vz::load_be16(bytes(head).data()), 1208 + 28);
  auto f = open_with(head + chunk("abc"));

  vz::tag_block got{};
  bool opened = false;
  ASSERT_EQ(vz::read_tag_header(f, &got, &key_a, &opened), 0);
  EXPECT_TRUE(opened);
  EXPECT_EQ(got, tag);
  vz::chunk_reader in(f);
  std::array<std::uint8_t, vz::chunk_max> buf;
  ASSERT_EQ(vz::read_chunk(in, buf), 3);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "abc");
  EXPECT_EQ(vz::read_chunk(in, buf), 0);

  // Another header key passes the digest but the tag stays zero-filled.
  got.fill(0x77);
  EXPECT_EQ(vz::read_tag_header(f, &got, &key_b, &opened), 0);
  EXPECT_FALSE(opened);
  EXPECT_EQ(got, vz::tag_block{});
}

TEST_F(Format, DamagedHeadersAreNoContainer) {
  vz::tag_block tag{};
  std::string head = sealed(tag, key_a) + std::string(100, 'c');
  struct {
    const char* what;
    std::size_t at;
    char value;
  } cases[] = {{"digest byte", 5, 0}, {"tag byte", 500, 0}, {"length above 4096", 0, 0x10}};
  for (const auto& c : cases) {
    std::string bad = head;
    bad[c.at] = static_cast<char>(bad[c.at] ^ (c.value ? c.value : 1));
    if (c.at == 0) bad[1] = 1;  // 0x1001 = 4097
    EXPECT_EQ(vz::read_tag_header(open_with(bad), nullptr, nullptr), -1) << c.what;
  }
  // A length within bounds whose tag the file does not hold.
  std::string cut = empty_header(1300);
  cut[0] = 0x0f;  // L = 3840
  EXPECT_EQ(vz::read_tag_header(open_with(cut), nullptr, nullptr), -1);
}

TEST_F(Format, ReadChunkResults) {
  struct {
    const char* what;
    std::string content;
    int result;
  } cases[] = {
      {"end of file", "", 0},
      {"zero length ends the sequence", std::string("\0\0more", 6), 0},
      {"a chunk", std::string("\0\3abc", 5), 3},
      {"ends inside the chunk", std::string("\0\5abc", 5), -1},
      {"a stray byte reads as v*256", "\x01", -1},
      {"largest accepted", "\x10\x40" + std::string(4160, 'z'), 4160},
      {"above 4160", "\x10\x41" + std::string(4161, 'z'), -3},
      {"32768 and more", std::string("\x80\x00", 2), -3},
  };
  for (const auto& c : cases) {
    auto f = open_with(c.content);
    vz::chunk_reader in(f);
    std::array<std::uint8_t, vz::chunk_max> buf;
    EXPECT_EQ(vz::read_chunk(in, buf), c.result) << c.what;
  }
  auto f = open_with(std::string("\0\x0b", 2) + std::string(11, 'q'));
  vz::chunk_reader in(f);
  std::array<std::uint8_t, 10> small;
  EXPECT_EQ(vz::read_chunk(in, small), -3) << "the limit is the buffer given";
}

TEST_F(Format, ChunksRoundTripAcrossBufferRefills) {
  std::string path = dir_.file("chunks");
  std::vector<std::string> payloads;
  {
    auto f = vz::plat_open(path.c_str(), vz::open_write | vz::open_create);
    vz::chunk_writer out(f);
    for (int i = 0; i < 200; ++i) {
      payloads.emplace_back(static_cast<std::size_t>(4124 - i % 37),
                            static_cast<char>('a' + i % 26));
      ASSERT_EQ(vz::write_chunk(out, bytes(payloads.back())), int(payloads.back().size()));
    }
    ASSERT_EQ(out.flush(), 0);
  }
  auto f = vz::plat_open(path.c_str(), vz::open_read);
  vz::chunk_reader in(f);
  std::array<std::uint8_t, vz::chunk_max> buf;
  for (const auto& p : payloads) {
    ASSERT_EQ(vz::read_chunk(in, buf), int(p.size()));
    ASSERT_EQ(std::string(buf.begin(), buf.begin() + p.size()), p);
  }
  EXPECT_EQ(vz::read_chunk(in, buf), 0);
}

TEST_F(Format, WriteChunkRefusesSixteenBitOverflowAndReportsWriteFailures) {
  std::string path = dir_.file("w");
  auto f = vz::plat_open(path.c_str(), vz::open_write | vz::open_create);
  {
    vz::chunk_writer out(f);
    std::string big(65536, 'b');
    EXPECT_EQ(vz::write_chunk(out, bytes(big)), -3);
    EXPECT_EQ(vz::write_chunk(out, bytes("hello")), 5);
    ASSERT_EQ(out.flush(), 0);
  }
  EXPECT_EQ(vz::test::read_file(path), std::string("\0\5hello", 7));

  vz::chunk_writer out(f);
  std::string piece(4096, 'p');
  vz::plat_fault_set(vz::plat_fault::write, 1);
  int rc = 0;
  for (int i = 0; i < 100 && rc >= 0; ++i) rc = vz::write_chunk(out, bytes(piece));
  if (rc >= 0) rc = out.flush();
  vz::plat_fault_clear();
  EXPECT_EQ(rc, -1);
  EXPECT_FALSE(out.ok());
  EXPECT_EQ(out.flush(), -1) << "a failure stays reported";
}

TEST_F(Format, ContentDigestOverChunks) {
  // MD5 of "The quick brown fox jumps over the lazy dog", a published digest.
  const std::string want = "9e107d9d372bb6826bd81d3542a419d6";
  std::string good =
      seal_chunk("The quick brown fox ", key_a) + seal_chunk("jumps over the lazy dog", key_a);
  {
    auto f = open_with(good);
    vz::chunk_reader in(f);
    vz::md5_digest d;
    std::uint64_t size = 0;
    ASSERT_EQ(vz::content_digest(in, key_a, d, size), vz::status::ok);
    EXPECT_EQ(hex(d), want);
    EXPECT_EQ(size, 43u);
  }
  struct {
    const char* what;
    std::string content;
    const vz::crypt_key* key;
    int result;
  } cases[] = {
      {"another content key", good, &key_b, -9},
      {"modified chunk", good.substr(0, 10) + char(good[10] ^ 1) + good.substr(11), &key_a, -9},
      {"cut last chunk", good.substr(0, good.size() - 1), &key_a, -8},
      {"length above 4160", "\x10\x41" + std::string(4161, 'z'), &key_a, -8},
  };
  for (const auto& c : cases) {
    auto f = open_with(c.content);
    vz::chunk_reader in(f);
    vz::md5_digest d;
    std::uint64_t size = 0;
    // As the tag reader returns it.
    EXPECT_EQ(vz::public_code(vz::export_id::file_readtag, vz::content_digest(in, *c.key, d, size)),
              c.result)
        << c.what;
  }
}

// The digest is the same whichever thread hashes, wherever the pieces and
// the worker's blocks break: sizes on both sides of the threshold and of a
// block, fed in pieces that do not divide a block.
TEST(Md5Pipe, SameDigestOnTheWorkerAndInline) {
  constexpr std::size_t block = vz::md5_pipe::block_size;
  constexpr std::size_t min = vz::md5_pipe::threaded_min;
  struct {
    std::size_t size;
    std::size_t piece;
  } cases[] = {{0, 4096},         {5000, 4096},           {min - 1, 4096},
               {min, 4096},       {min + block + 3, 777}, {3 * min + 7, 4096},
               {2 * block, block}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) >> 3);
    vz::md5_digest want, got;
    vz::alg_md5_buffer(bytes(data), want);
    vz::md5_pipe md5(c.size);
    EXPECT_EQ(md5.threaded(), c.size >= min);
    for (std::size_t at = 0; at < data.size(); at += c.piece)
      ASSERT_EQ(md5.add(bytes(data).subspan(at, std::min(c.piece, data.size() - at))), 0);
    ASSERT_EQ(md5.finish(got), 0);
    EXPECT_EQ(hex(got), hex(want));
  }
}

// A failed MD5 call on the worker (the first block, one in the middle, the
// last partial one) reaches the caller by add() or finish(); so does one
// inline.
TEST(Md5Pipe, FailureOnEitherThreadReachesTheCaller) {
  const std::string data(4 * vz::md5_pipe::block_size + 100, 'q');
  for (int nth : {1, 2, 5}) {
    for (std::uint64_t expected : {std::uint64_t{data.size()}, std::uint64_t{10}}) {
      SCOPED_TRACE(std::to_string(nth) + (expected == 10 ? " inline" : " worker"));
      vz::md5_pipe md5(expected);
      ASSERT_EQ(md5.threaded(), expected != 10);
      vz::plat_fault_set(vz::plat_fault::digest, nth);
      int failed = 0;
      for (std::size_t at = 0; at < data.size(); at += 4096)
        failed |= md5.add(bytes(data).subspan(at, std::min<std::size_t>(4096, data.size() - at)));
      vz::md5_digest d;
      failed |= md5.finish(d);
      vz::plat_fault_clear();
      EXPECT_EQ(failed, -1);
    }
  }
}

TEST(Ident, FormatIsPrefixLowercaseHexAndZeroTail) {
  vz::md5_digest d;
  std::copy(std::begin(empty_md5), std::end(empty_md5), d.begin());
  vz::ident_text t = vz::format_ident("F0", d, 0xab);
  EXPECT_EQ(std::string(t.data()), "F0d41d8cd98f00b204e9800998ecf8427eab");
  for (std::size_t i = 36; i < t.size(); ++i) EXPECT_EQ(t[i], '\0');
}

}  // namespace

namespace {

// A correctly sealed chunk of `plain` bytes of any size (C = plain + 28),
// beyond what the writer makes.
std::string sealed_piece(std::size_t plain, const vz::crypt_key& key) {
  const std::string text(plain, 'p');
  std::vector<std::uint8_t> out(plain + vz::crypt_overhead + 64);
  std::size_t length = out.size();
  EXPECT_EQ(vz::crypt_enc(bytes(text), out, length, key), 0);
  std::string s;
  s += static_cast<char>(length >> 8);
  s += static_cast<char>(length & 0xff);
  s.append(reinterpret_cast<const char*>(out.data()), length);
  return s;
}

// What the tag reader says of content made of one piece of `plain` bytes.
int read_piece(const std::string& path, std::size_t plain) {
  vz::test::write_file(path, sealed_piece(plain, key_a));
  vz::plat_file f = vz::plat_open(path.c_str(), vz::open_read);
  vz::chunk_reader in(f);
  vz::md5_digest d;
  std::uint64_t size = 0;
  return vz::public_code(vz::export_id::file_readtag, vz::content_digest(in, key_a, d, size));
}

// Pieces of at most 4096 plain bytes (C up to 4124) are the format; a
// larger one is refused however it was sealed: as undecryptable while its
// length word is one a reader reads (up to 4160), else as unreadable.
TEST(ChunkLimit, PiecesOverTheWritersSizeAreRefusedOnBothSidesOfTheLengthLimit) {
  temp_dir dir;
  const struct {
    std::size_t plain;
    int result;
  } cases[] = {
      {1, 0}, {4095, 0}, {4096, 0}, {4097, -9}, {4131, -9}, {4132, -9}, {4133, -8}, {4200, -8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_piece(dir.file("c"), c.plain), c.result) << c.plain << " plain bytes";
  }
}

#ifndef _WIN32
// docs/format.md names the largest chunk a reader accepts: a chunk of that
// length is read, one a byte longer is not.
TEST(ChunkLimit, TheFormatDocumentSaysWhatReadersAccept) {
  std::ifstream in(VZ_SOURCE_DIR "/docs/format.md");
  std::stringstream text;
  text << in.rdbuf();
  const std::string doc = std::regex_replace(text.str(), std::regex("\\s+"), " ");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(doc, m, std::regex("accepts C up to ([0-9]+)")));
  const std::size_t most = std::stoul(m[1]);
  ASSERT_GT(most, vz::crypt_overhead);
  temp_dir dir;
  EXPECT_EQ(read_piece(dir.file("c"), most - vz::crypt_overhead), 0) << "C = " << most;
  EXPECT_NE(read_piece(dir.file("c"), most + 1 - vz::crypt_overhead), 0) << "C = " << most + 1;
}
#endif

}  // namespace
