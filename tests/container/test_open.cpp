// The container layer's calls for hosts that want more than the exports
// give: the plain content of a verified container, and progress reports.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "api/codes.hpp"
#include "container/container.hpp"
#include "container/format.hpp"
#include "support/fake_vsh.hpp"
#include "vizedururid_ext.h"

namespace {

using vz::test::noise;
using vz::test::read_file;
using vz::test::temp_dir;
using vz::test::write_file;

// Sixteen hex digits make the eight-byte key. SetUp installs it, so files sealed by wrapped() open
// again in the same test.
constexpr const char* key = "0011223344556677";

// The tag writer's result as its export gives it: 1 wrapped, 0 re-keyed,
// else the export's number.
int writetag(const std::string& path, const file_record& r,
             const vz::container_progress* progress = nullptr) {
  // Read only when the status is ok. On a failure the status goes through public_code under the
  // file_writetag export, so the numbers tested are those a host would see.
  bool wrapped = false;
  vz::status st = vz::container_writetag(path.c_str(), r, &wrapped, progress);
  if (st != vz::status::ok) return vz::public_code(vz::export_id::file_writetag, st);
  return wrapped ? 1 : 0;
}
// 1254 bytes. The 28 is what sealing adds: a 12-byte nonce and a 16-byte authentication tag.
constexpr std::size_t first_chunk = 18 + 1208 + 28;  // header and sealed tag
// 4126 bytes. Data chunk n, counted from 0, starts at first_chunk + n * sealed_chunk as long as
// the chunks before it are full; the swaps and cuts below rely on that.
constexpr std::size_t sealed_chunk = 2 + 4096 + 28;  // a full chunk in the file

// Records each progress report for a later check. fn captures this, so a copied or moved log would
// go on writing to the original's calls; keep it where it was declared and pass its address.
struct progress_log {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  vz::container_progress fn = [this](std::uint64_t done, std::uint64_t total) {
    calls.emplace_back(done, total);
    return true;
  };
  // Every report has the same total, none goes back, the last is complete.
  void expect_complete(std::uint64_t total, const char* what) const {
    // Guards calls.back() below. A failing ASSERT leaves just this function, so the calling test
    // runs on.
    ASSERT_FALSE(calls.empty()) << what;
    std::uint64_t last = 0;
    for (auto [done, t] : calls) {
      EXPECT_EQ(t, total) << what;
      EXPECT_GE(done, last) << what;
      last = done;
    }
    EXPECT_EQ(calls.back().first, total) << what;
  }
};

// The key is state of the whole process and one test here takes it away, so it is set again both
// before and after each test.
class ContainerOpen : public ::testing::Test {
 protected:
  void SetUp() override { vz::crypt_ready_set_for_test(key); }
  void TearDown() override { vz::crypt_ready_set_for_test(key); }

  // Seals content in place and returns the path. The 1 shows that a plain file was wrapped, not a
  // container re-keyed. EXPECT is used because ASSERT cannot stand in a function that returns a
  // value.
  std::string wrapped(const std::string& name, const std::string& content) {
    std::string path = dir_.file(name);
    write_file(path, content);
    file_record r{};
    std::strcpy(r.filecode, "FC-OPEN");
    EXPECT_EQ(writetag(path, r), 1);
    return path;
  }
  // Appends the streamed pieces to out, which is not cleared first, and gives the result as the
  // open export's number. The sink returns 0 to go on.
  int open(const std::string& path, std::string& out, file_record* rec = nullptr,
           const vz::container_progress* progress = nullptr) {
    vz::container_sink sink = [&out](std::span<const std::uint8_t> piece) {
      EXPECT_LE(piece.size(), 4096u);
      out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return 0;
    };
    return vz::public_code(vz::export_id::open,
                           vz::container_open(path.c_str(), sink, rec, progress));
  }

  temp_dir dir_;
};

TEST_F(ContainerOpen, StreamsThePlainContentOfAVerifiedContainer) {
  // An empty file, a single byte, exactly one full chunk, and many chunks with a short end: 300000
  // = 73 * 4096 + 992.
  for (std::size_t size : {0, 1, 4096, 300000}) {
    std::string content = noise(size, static_cast<unsigned>(size) + 7);
    std::string path = wrapped("d" + std::to_string(size), content);
    std::string out;
    file_record rec{};
    progress_log log;
    ASSERT_EQ(open(path, out, &rec, &log.fn), 0) << size;
    EXPECT_EQ(out, content) << size;
    EXPECT_STREQ(rec.filecode, "FC-OPEN");
    EXPECT_EQ(rec.filesize, size);  // host order, as the tag reader gives it
    // Verified, then streamed: two passes over the file.
    log.expect_complete(2 * read_file(path).size(), "open");
  }
}

TEST_F(ContainerOpen, NothingReachesTheSinkFromAContainerThatFailsToVerify) {
  // Three full chunks and one of 100 bytes, so the sealed file has 1254 + 3 * 4126 + 130 = 13762
  // bytes.
  std::string content = noise(3 * 4096 + 100, 9);
  std::string sealed = read_file(wrapped("good", content));
  std::string swapped = sealed;  // chunks 1 and 2 exchanged: each decrypts, the order is wrong
  // Exchanges bytes 1254 to 5379 with 5380 to 9505. Both chunks must be full, or the ranges would
  // not line up with chunk borders.
  std::swap_ranges(swapped.begin() + first_chunk, swapped.begin() + first_chunk + sealed_chunk,
                   swapped.begin() + first_chunk + sealed_chunk);
  std::string flipped = sealed;
  // The fifth byte from the end lies in the last chunk, so all chunks before it still decrypt.
  // Their content must be held back all the same.
  flipped[flipped.size() - 5] ^= 0x40;
  // Each kind of damage has its own expected number. The last case cuts at 13632, exactly on a
  // chunk border: what remains is whole chunks, and just the end is lacking.
  struct {
    const char* name;
    std::string bytes;
    int rc;
  } cases[] = {
      {"plain", content, -2},
      {"cut inside a chunk", sealed.substr(0, sealed.size() - 7), -8},
      {"a flipped byte", flipped, -9},
      {"chunks out of order", swapped, -1},
      {"last chunk gone", sealed.substr(0, first_chunk + 3 * sealed_chunk), -1},
  };
  for (const auto& c : cases) {
    // The same file is overwritten for each case; the bytes of the last one are used again after
    // the loop.
    std::string path = dir_.file("bad");
    write_file(path, c.bytes);
    std::string out;
    EXPECT_EQ(open(path, out), c.rc) << c.name;
    EXPECT_EQ(out.size(), 0u) << c.name;
  }
  // With no key set, the file that gave -1 in the loop must now report the lack of a key.
  vz::crypt_ready_set_for_test(nullptr);
  std::string out;
  EXPECT_EQ(open(dir_.file("bad"), out), QVR_ERR_NO_HEADER_KEY);
  // Restored first, so that the -1 below comes from the absent file and not from the key.
  vz::crypt_ready_set_for_test(key);
  EXPECT_EQ(open(dir_.file("absent"), out), -1);
}

TEST_F(ContainerOpen, ASinkThatStopsAndAFileThatChangesMeanwhile) {
  // A multiple of 4096, so the last chunk is a full one and cutting sealed_chunk bytes below
  // removes just that chunk.
  std::string content = noise(5 * 4096, 4);
  std::string path = wrapped("s", content);
  vz::container_sink refuse = [](std::span<const std::uint8_t>) { return -1; };
  EXPECT_EQ(vz::public_code(vz::export_id::open, vz::container_open(path.c_str(), refuse)),
            QVRX_ERR_SINK);

  // The last chunk is dropped once the first pass has verified the file.
  std::size_t size = read_file(path).size();
  bool cut = false;
  vz::container_progress cut_after_check = [&](std::uint64_t done, std::uint64_t) {
    // The total is twice the file size, so done reaches size when the verifying pass ends. Later
    // reports meet the condition too; cut keeps the file from being shortened again.
    if (!cut && done >= size) {
      std::filesystem::resize_file(path, size - sealed_chunk);
      cut = true;
    }
    return true;
  };
  std::string out;
  EXPECT_EQ(open(path, out, nullptr, &cut_after_check), -1);
  // Without this, an open that failed before the cut could pass for the expected -1.
  EXPECT_TRUE(cut);
  // Four chunks had reached the sink before the end was found lacking. A host must not take
  // streamed content as complete until the call has returned 0.
  EXPECT_EQ(out, content.substr(0, 4 * 4096)) << "streamed, then failed at the end";
}

TEST_F(ContainerOpen, ProgressOfIdentifyReadtagAndWritetagLeavesResultsAlone) {
  std::string content = noise(1 << 20, 21);
  std::string path = dir_.file("p");
  write_file(path, content);
  char plain_ident[37] = {};
  progress_log plain_log;
  ASSERT_EQ(vz::container_file_identify(path.c_str(), plain_ident, &plain_log.fn), vz::status::ok);
  plain_log.expect_complete(content.size(), "identify plain");
  char quiet_ident[37] = {};
  ASSERT_EQ(vz::container_file_identify(path.c_str(), quiet_ident), vz::status::ok);
  // The same file identified with and without a callback gives the same ident.
  EXPECT_STREQ(plain_ident, quiet_ident);

  file_record r{};
  progress_log wrap_log;
  ASSERT_EQ(writetag(path, r, &wrap_log.fn), 1);
  // Both halves count plain bytes: 2 * 1048576, although the container written is larger.
  wrap_log.expect_complete(2 * content.size(), "wrap: read, copy back");
  std::uint64_t sealed = read_file(path).size();

  progress_log rekey_log;
  // The path now holds a container, so the same call re-keys it and returns 0.
  ASSERT_EQ(writetag(path, r, &rekey_log.fn), 0);
  rekey_log.expect_complete(2 * sealed, "re-key and check, copy back");

  char sealed_ident[37] = {};
  progress_log id_log;
  ASSERT_EQ(vz::container_file_identify(path.c_str(), sealed_ident, &id_log.fn), vz::status::ok);
  // The ident belongs to the content: it is the same before wrapping and after wrapping and
  // re-keying.
  EXPECT_STREQ(sealed_ident, plain_ident);
  id_log.expect_complete(sealed, "identify container");

  file_record got{};
  progress_log read_log;
  ASSERT_EQ(vz::container_readtag(path.c_str(), got, &read_log.fn), vz::status::ok);
  read_log.expect_complete(sealed, "readtag");
  // The record passed to writetag had an empty ident, so the one read back was filled in by the
  // writer.
  EXPECT_STREQ(got.ident, plain_ident);
}

}  // namespace
