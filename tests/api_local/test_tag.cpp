#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "container/format.hpp"
#include "platform/platform.hpp"
#include "records/records.hpp"
#include "support/access.hpp"
#ifndef _WIN32
#include "support/child.hpp"
#endif
#include "support/env.hpp"
#include "support/fake_vsh.hpp"
#include "vizedururid.h"

namespace {

using vz::test::file_exists;
using vz::test::read_file;
using vz::test::temp_dir;
using vz::test::write_file;

constexpr const char* key_a = "0011223344556677";
constexpr const char* key_b = "8899aabbccddeeff";
constexpr std::size_t first_chunk = 18 + 1208 + 28;  // header and sealed tag

using vz::test::noise;

// Size of the container of a plain file: each 4096-byte piece grows by its
// length word and the cipher's 28 bytes.
std::size_t container_size(std::size_t plain) {
  std::size_t chunks = (plain + 4095) / 4096;
  return first_chunk + plain + chunks * (2 + 28);
}

file_record sample_record() {
  file_record r;
  auto* p = reinterpret_cast<unsigned char*>(&r);
  for (std::size_t i = 0; i < sizeof r; ++i) p[i] = static_cast<unsigned char>(i * 31 + 7);
  std::strcpy(r.filecode, "DOC-42");
  r.copyno = 0x01020304;  // stored in the caller's byte order
  r.aux_value = 0x0a0b0c0d;
  return r;
}

std::string temp_of(const std::string& path) {
  return path + ".tmp" + std::to_string(vz::plat_process_id());
}

std::string ident_of(const std::string& path) {
  char out[37] = {};
  int rc = qvrapi_file_identify(path.c_str(), out);
  return rc == 0 ? std::string(out) : "rc " + std::to_string(rc);
}

// The plain content of a container, decrypted here from its chunks.
std::string unwrap(const std::string& path) {
  auto f = vz::plat_open(path.c_str(), vz::open_read);
  vz::tag_block tag{};
  bool opened = false;
  if (vz::read_tag_header(f, &tag, vz::crypt_ready(), &opened) != 0 || !opened) return "(no tag)";
  vz::chunk_reader in(f);
  std::string plain;
  std::array<std::uint8_t, vz::chunk_max> sealed;
  std::array<std::uint8_t, vz::chunk_plain_max> piece;
  for (int n; (n = vz::read_chunk(in, sealed)) != 0;) {
    if (n < 0) return "(bad chunk)";
    std::size_t length = piece.size();
    if (vz::crypt_dec(std::span(sealed).first(std::size_t(n)), piece, length,
                      vz::tag_file_key(tag)) < 0)
      return "(undecryptable)";
    plain.append(reinterpret_cast<const char*>(piece.data()), length);
  }
  return plain;
}

class Tag : public ::testing::Test {
 protected:
  void SetUp() override { vz::crypt_ready_set_for_test(key_a); }
  void TearDown() override {
    vz::plat_fault_clear();
    vz::crypt_ready_set_for_test(key_a);
  }
  std::string doc(const std::string& name, const std::string& content) {
    std::string path = dir_.file(name);
    write_file(path, content);
    return path;
  }
  // A container made from content, with the sample record.
  std::string wrapped(const std::string& name, const std::string& content) {
    std::string path = doc(name, content);
    EXPECT_EQ(qvrapi_file_writetag(path.c_str(), &record_), 1);
    return path;
  }
  int readtag(const std::string& path) {
    file_record r;
    return qvrapi_file_readtag(path.c_str(), &r);
  }

  temp_dir dir_;
  file_record record_ = sample_record();
};

TEST_F(Tag, WrapKeepsTheIdentifierAndTheRecord) {
  for (std::size_t size : {0, 1, 4095, 4096, 4097, 3 * 4096 + 5}) {
    std::string content = noise(size, static_cast<unsigned>(size) + 1);
    std::string path = doc("d" + std::to_string(size), content);
    std::string plain_ident = ident_of(path);

    ASSERT_EQ(qvrapi_file_writetag(path.c_str(), &record_), 1) << size;
    EXPECT_FALSE(file_exists(temp_of(path)));
    EXPECT_EQ(read_file(path).size(), container_size(size)) << size;
    EXPECT_EQ(ident_of(path), plain_ident) << size;
    EXPECT_EQ(unwrap(path), content) << size;

    file_record got;
    ASSERT_EQ(qvrapi_file_readtag(path.c_str(), &got), 0) << size;
    file_record want = record_;
    want.filesize = static_cast<std::uint32_t>(size);  // host order after readtag
    std::memset(want.ident, 0, sizeof want.ident);
    std::memcpy(want.ident, plain_ident.data(), plain_ident.size());
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << size;
  }
}

TEST_F(Tag, SecondCallRekeysAndKeepsTheFirstRecord) {
  std::string content = noise(10000, 3);
  std::string path = wrapped("twice", content);
  std::string first = read_file(path);
  file_record r1;
  ASSERT_EQ(qvrapi_file_readtag(path.c_str(), &r1), 0);

  file_record other{};
  std::strcpy(other.filecode, "OTHER");
  ASSERT_EQ(qvrapi_file_writetag(path.c_str(), &other), 0);
  std::string second = read_file(path);
  EXPECT_FALSE(file_exists(temp_of(path)));
  ASSERT_EQ(second.size(), first.size()) << "re-keying keeps every length";
  EXPECT_NE(second.substr(first_chunk + 2, 100), first.substr(first_chunk + 2, 100))
      << "chunks are encrypted anew";
  EXPECT_EQ(second.substr(first_chunk, 2), first.substr(first_chunk, 2));
  EXPECT_EQ(unwrap(path), content);

  file_record r2;
  ASSERT_EQ(qvrapi_file_readtag(path.c_str(), &r2), 0);
  EXPECT_EQ(std::memcmp(&r1, &r2, sizeof r1), 0) << "the caller's record is not used";
}

TEST_F(Tag, DamagedContainers) {
  const std::string content = noise(9000, 5);  // chunks of 4096, 4096, 808
  const std::string good = read_file(wrapped("model", content));
  const std::string plain_ident = [&] {
    std::string p = doc("plain", content);
    return ident_of(p);
  }();
  const std::size_t last_chunk = good.size() - (2 + 808 + 28);
  auto with = [&](std::size_t at, char v) {
    std::string s = good;
    s[at] = v;
    return s;
  };
  struct {
    const char* what;
    std::string bytes;
    int readtag;
    int identify;  // 1: identified as a plain file
  } cases[] = {
      {"a plain file", content, -2, 1},
      {"1225 bytes", good.substr(0, 1225), -2, 1},
      {"digest does not match", with(7, static_cast<char>(good[7] ^ 1)), -2, 1},
      {"last chunk cut", good.substr(0, good.size() - 1), -8, -8},
      {"chunk length above 4160", with(first_chunk, 0x10).replace(first_chunk + 1, 1, "\x41"), -8,
       -8},
      {"modified chunk", with(first_chunk + 100, static_cast<char>(good[first_chunk + 100] ^ 4)),
       -9, -9},
      {"last chunk removed", good.substr(0, last_chunk), -1, 0},
  };
  for (const auto& c : cases) {
    std::string path = doc("damaged", c.bytes);
    EXPECT_EQ(readtag(path), c.readtag) << c.what;
    std::string ident = ident_of(path);
    if (c.identify == 1) {
      char want[37];
      std::string copy = doc("copy", c.bytes);
      vz::crypt_ready_set_for_test(nullptr);  // plain files need no key
      ASSERT_EQ(qvrapi_file_identify(copy.c_str(), want), 0);
      vz::crypt_ready_set_for_test(key_a);
      EXPECT_EQ(ident, want) << c.what;
    } else if (c.identify == 0) {
      EXPECT_EQ(ident.size(), 36u) << c.what;
      EXPECT_NE(ident, plain_ident) << c.what;
    } else {
      EXPECT_EQ(ident, "rc " + std::to_string(c.identify)) << c.what;
    }
    EXPECT_EQ(read_file(path), c.bytes) << "readers change nothing: " << c.what;
  }
  EXPECT_EQ(readtag(dir_.file("absent")), -1);
  EXPECT_EQ(qvrapi_file_readtag(nullptr, &record_), -1);
  EXPECT_EQ(qvrapi_file_readtag(dir_.file("model").c_str(), nullptr), -1);
}

TEST_F(Tag, AnotherHeaderKey) {
  std::string with_chunks = wrapped("chunks", noise(5000, 6));
  std::string without = wrapped("empty", "");
  std::string before_chunks = read_file(with_chunks), before_empty = read_file(without);
  vz::crypt_ready_set_for_test(key_b);
  EXPECT_EQ(readtag(with_chunks), -9);
  EXPECT_EQ(readtag(without), -9) << "a tag that does not open is refused, chunks or none";
  EXPECT_EQ(ident_of(with_chunks), "rc -9");
  EXPECT_EQ(ident_of(without), "rc -9");
  EXPECT_EQ(qvrapi_file_writetag(with_chunks.c_str(), &record_), -9);
  EXPECT_EQ(qvrapi_file_writetag(without.c_str(), &record_), -9)
      << "re-keying a tag that does not open would lose the record";
  EXPECT_EQ(read_file(with_chunks), before_chunks);
  EXPECT_EQ(read_file(without), before_empty);
  vz::crypt_ready_set_for_test(key_a);
  EXPECT_EQ(readtag(without), 0);
}

TEST_F(Tag, NoHeaderKey) {
  std::string container = wrapped("c", "content");
  std::string plain = doc("p", "plain content");
  vz::crypt_ready_set_for_test(nullptr);
  EXPECT_EQ(readtag(container), QVR_ERR_NO_HEADER_KEY);
  EXPECT_EQ(readtag(plain), QVR_ERR_NO_HEADER_KEY);
  EXPECT_EQ(ident_of(container), "rc -20");
  EXPECT_EQ(ident_of(plain).size(), 36u);
  EXPECT_EQ(qvrapi_file_writetag(plain.c_str(), &record_), QVR_ERR_NO_HEADER_KEY);
  EXPECT_EQ(read_file(plain), "plain content");
  EXPECT_FALSE(file_exists(temp_of(plain)));
}

TEST_F(Tag, WriterRefusals) {
  std::string path = doc("doc", "the document");
  write_file(temp_of(path), "someone else's");
  EXPECT_EQ(qvrapi_file_writetag(path.c_str(), &record_), -1);
  EXPECT_EQ(read_file(path), "the document");
  EXPECT_EQ(read_file(temp_of(path)), "someone else's");
  std::filesystem::remove(temp_of(path));

  EXPECT_EQ(qvrapi_file_writetag(dir_.file("absent").c_str(), &record_), -1);
  // A FIFO is no document: refused at once, not waited on.
  {
    vz::test::special_file fifo(dir_.path());
    EXPECT_EQ(qvrapi_file_writetag(fifo.path().c_str(), &record_), -1);
    file_record out;
    EXPECT_EQ(qvrapi_file_readtag(fifo.path().c_str(), &out), -1);
    EXPECT_FALSE(file_exists(temp_of(fifo.path())));
  }
  EXPECT_EQ(qvrapi_file_writetag(nullptr, &record_), -1);
  EXPECT_EQ(qvrapi_file_writetag(path.c_str(), nullptr), -1);
  EXPECT_EQ(read_file(path), "the document");

  // 2^32 bytes (sparse) cannot be stored in filesize: refused before any work.
  std::string big = doc("big", "");
  std::filesystem::resize_file(big, std::uintmax_t{1} << 32);
  EXPECT_EQ(qvrapi_file_writetag(big.c_str(), &record_), QVR_ERR_TOO_LARGE);
  EXPECT_EQ(std::filesystem::file_size(big), std::uintmax_t{1} << 32);
  EXPECT_FALSE(file_exists(temp_of(big)));
  std::filesystem::remove(big);
}

// A file made without the header key: its tag (sealed under another key)
// names content X, and its chunks are X sealed under the all-zero key, which
// is what a tag that does not open used to be taken for.
TEST_F(Tag, TagThatDoesNotOpenIsNeverTakenForAZeroKey) {
  const std::string content = "content of the maker's choosing";
  const std::string plain = doc("plain", content);
  const std::string x_ident = ident_of(plain);
  vz::tag_block tag{};
  std::memcpy(tag.data() + vz::tag_ident_offset, x_ident.data(), x_ident.size());
  vz::store_be32(tag.data() + vz::tag_filesize_offset, static_cast<std::uint32_t>(content.size()));
  const vz::crypt_key zero{}, other{1, 2, 3, 4, 5, 6, 7, 8};
  std::array<std::uint8_t, vz::tag_header_size + vz::tag_max> header;
  std::int64_t header_size = vz::seal_tag_header(tag, other, header);
  ASSERT_GT(header_size, 0);
  std::array<std::uint8_t, vz::crypt_capacity> sealed;
  std::size_t length = sealed.size();
  ASSERT_EQ(vz::crypt_enc({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()},
                          sealed, length, zero),
            0);
  std::string forged(reinterpret_cast<const char*>(header.data()), std::size_t(header_size));
  forged += static_cast<char>(length >> 8);
  forged += static_cast<char>(length & 0xff);
  forged.append(reinterpret_cast<const char*>(sealed.data()), length);
  const std::string path = doc("forged", forged);

  EXPECT_EQ(ident_of(path), "rc -9");
  EXPECT_EQ(readtag(path), -9);
  EXPECT_EQ(qvrapi_file_writetag(path.c_str(), &record_), -9);
  EXPECT_EQ(read_file(path), forged);
}

// Re-keying checks the whole content against the tag, as readtag does, and
// refuses with readtag's code: the file stays as it was.
TEST_F(Tag, RekeyRefusesWhatReadtagRefuses) {
  const std::string content = noise(9000, 11);  // chunks of 4096, 4096, 808
  const std::string good = read_file(wrapped("model", content));
  const std::size_t second = first_chunk + 2 + 4096 + 28;
  const std::size_t last = second + 2 + 4096 + 28;
  std::string zero_word = good;  // the sequence ends after the first chunk
  zero_word[second] = zero_word[second + 1] = 0;
  std::string long_chunk = good;
  long_chunk[second] = 0x10, long_chunk[second + 1] = 0x41;
  std::string flipped = good;
  flipped[second + 50] ^= 0x20;
  // A tag whose filesize disagrees with its content (its identifier agrees).
  std::string wrong_size = [&] {
    auto f = vz::plat_open(dir_.file("model").c_str(), vz::open_read);
    vz::tag_block tag{};
    EXPECT_EQ(vz::read_tag_header(f, &tag, vz::crypt_ready()), 0);
    vz::store_be32(tag.data() + vz::tag_filesize_offset, 9000 + 256);
    std::array<std::uint8_t, vz::tag_header_size + vz::tag_max> header;
    std::int64_t n = vz::seal_tag_header(tag, *vz::crypt_ready(), header);
    EXPECT_EQ(std::size_t(n), first_chunk);
    return std::string(reinterpret_cast<const char*>(header.data()), first_chunk) +
           good.substr(first_chunk);
  }();
  struct {
    const char* what;
    std::string bytes;
    int code;
  } cases[] = {
      {"last chunk removed", good.substr(0, last), -1},
      {"cut short by a zero length word", zero_word, -1},
      {"filesize not the content's", wrong_size, -1},
      {"chunk length above 4160", long_chunk, -8},
      {"last chunk cut", good.substr(0, good.size() - 3), -8},
      {"modified chunk", flipped, -9},
  };
  for (const auto& c : cases) {
    std::string path = doc("damaged", c.bytes);
    EXPECT_EQ(readtag(path), c.code) << c.what;
    EXPECT_EQ(qvrapi_file_writetag(path.c_str(), &record_), c.code) << c.what;
    EXPECT_EQ(read_file(path), c.bytes) << c.what;
    EXPECT_FALSE(file_exists(temp_of(path))) << c.what;
  }
}

// Another open of the document holds a lock: with no wait allowed, the
// writer and the readers refuse at once, and nothing changes.
TEST_F(Tag, LockedDocumentsAreLeftAlone) {
  vz::test::scoped_env no_wait("QVR_LOCK_WAIT", "0");
  const std::string content = noise(5000, 12);
  const std::string container = wrapped("c", content);
  const std::string plain = doc("p", "plain words");
  const std::string before = read_file(container);
  for (bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    for (const std::string& path : {container, plain}) {
#ifdef _WIN32
      // Another program of the library's: Win32 has no flock, the library's
      // lock is its own (see plat_try_lock).
      auto other = vz::plat_open(path.c_str(), vz::open_read);
      ASSERT_TRUE(other.is_open());
      ASSERT_EQ(
          vz::plat_try_lock(other, exclusive ? vz::plat_lock::exclusive : vz::plat_lock::shared),
          vz::lock_taken);
#else
      int fd = ::open(path.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB), 0);
#endif
      EXPECT_EQ(qvrapi_file_writetag(path.c_str(), &record_), QVR_ERR_BUSY) << path;
      EXPECT_FALSE(file_exists(temp_of(path)));
      if (exclusive) {
        EXPECT_EQ(ident_of(path), "rc " + std::to_string(QVR_ERR_BUSY));
        file_record r;
        EXPECT_EQ(qvrapi_file_readtag(path.c_str(), &r), QVR_ERR_BUSY);
      } else {
        EXPECT_EQ(ident_of(path).size(), 36u) << "readers share";
      }
#ifdef _WIN32
      other.close();
#else
      ::close(fd);
#endif
    }
  }
  EXPECT_EQ(read_file(container), before);
  EXPECT_EQ(read_file(plain), "plain words");
  EXPECT_EQ(qvrapi_file_writetag(plain.c_str(), &record_), 1) << "closing released the lock";
}

// A reader holding the document's lock while the writer comes: the writer
// waits, and gets through when the reader lets go (here the first time the
// writer finds the lock taken); held throughout, it is refused once its
// bound has passed, and QVR_TIMEOUT bounds the wait too.
vz::plat_file* reader_holding = nullptr;
int busy_seen = 0;
void reader_lets_go(const char*) {
  ++busy_seen;
  if (reader_holding) reader_holding->close();
}
void reader_keeps_it(const char*) { ++busy_seen; }

TEST_F(Tag, WriterWaitsForReadersUpToItsBound) {
  const std::string content = noise(9000, 18);
  struct {
    const char* what;
    const char* wait;
    const char* timeout;
    void (*reader)(const char*);
    int rc;
  } cases[] = {
      {"the reader lets go", "600", "0", reader_lets_go, 1},
      {"the reader holds on", "1", "0", reader_keeps_it, QVR_ERR_BUSY},
      {"the reader holds on past QVR_TIMEOUT", "100000", "1", reader_keeps_it, QVR_ERR_BUSY}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vz::test::scoped_env wait("QVR_LOCK_WAIT", c.wait);
    vz::test::scoped_env timeout("QVR_TIMEOUT", c.timeout);
    const std::string path = doc("read", content);
    auto reader = vz::plat_open(path.c_str(), vz::open_read);
    ASSERT_TRUE(reader.is_open());
    ASSERT_EQ(vz::plat_try_lock(reader, vz::plat_lock::shared), vz::lock_taken);
    reader_holding = &reader;
    busy_seen = 0;
    vz::writetag_lock_busy_for_test(c.reader);
    int rc = qvrapi_file_writetag(path.c_str(), &record_);
    vz::writetag_lock_busy_for_test(nullptr);
    reader_holding = nullptr;
    EXPECT_EQ(rc, c.rc);
    EXPECT_GE(busy_seen, 1) << "the writer met the reader";
    if (c.rc == 1) {
      EXPECT_TRUE(unwrap(path) == content);
    } else {
      EXPECT_GT(busy_seen, 1) << "it waited before refusing";
      EXPECT_EQ(read_file(path), content);
    }
    EXPECT_FALSE(file_exists(temp_of(path)));
  }
}

// A reader of the document through the library's own identify, stopped at
// its first progress report, inside its read, until released: it holds the
// shared lock meanwhile. A thread, or (POSIX) a forked process; either
// opens the document apart from the writer, so its lock meets the writer's
// as another program's would.
class held_reader {
 public:
  held_reader(const std::string& path, bool process) {
#ifndef _WIN32
    if (process) {
      proc_ = std::make_unique<vz::test::child>(
          [path] {
            bool told = false;
            const vz::container_progress stop = [&](std::uint64_t, std::uint64_t) {
              if (told) return true;
              told = true;
              char go;
              return ::write(1, "in\n", 3) == 3 && ::read(0, &go, 1) == 1;
            };
            char out[37];
            return static_cast<int>(vz::container_file_identify(path.c_str(), out, &stop));
          },
          vz::test::child_options{.hold_input = true});
      in_ = proc_->read_until("in\n");
      return;
    }
#else
    (void)process;
#endif
    thread_ = std::thread([this, path] {
      const vz::container_progress stop = [this](std::uint64_t, std::uint64_t) {
        std::unique_lock<std::mutex> hold(m_);
        if (!in_) {
          in_ = true;
          cv_.notify_all();
          cv_.wait(hold, [this] { return go_; });
        }
        return true;
      };
      char out[37];
      vz::status rc = vz::container_file_identify(path.c_str(), out, &stop);
      std::lock_guard<std::mutex> hold(m_);
      rc_ = rc;
      done_ = true;
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> hold(m_);
    cv_.wait(hold, [this] { return in_ || done_; });
  }
  ~held_reader() { (void)release(); }
  held_reader(const held_reader&) = delete;
  held_reader& operator=(const held_reader&) = delete;

  bool in() const { return in_; }  // inside its read, the lock taken
  // Lets it finish; what its identify returned.
  vz::status release() {
#ifndef _WIN32
    if (proc_) {
      if (in_) proc_->write_input("g");
      in_ = false;
      vz::test::child_result r = proc_->wait(std::chrono::seconds(30));
      proc_.reset();
      rc_ = r.exited ? static_cast<vz::status>(r.code) : vz::status::refused;
      return rc_;
    }
#endif
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> hold(m_);
        go_ = true;
        cv_.notify_all();
      }
      thread_.join();
      in_ = false;
    }
    return rc_;
  }

 private:
#ifndef _WIN32
  std::unique_ptr<vz::test::child> proc_;
#endif
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool in_ = false, go_ = false, done_ = false;
  vz::status rc_ = vz::status::refused;
};

// Readers that come one after another with no gap: at each of the writer's
// polls another reader comes, and only then does the one in leave.
struct reader_relay {
  std::string path;
  bool processes = false;
  std::mutex m;
  std::unique_ptr<held_reader> in;
  int came = 0;
  std::vector<vz::status> refused;   // what the readers kept out returned
  std::vector<vz::status> finished;  // what the readers that got in returned

  void next() {
    std::lock_guard<std::mutex> hold(m);
    ++came;
    auto comer = std::make_unique<held_reader>(path, processes);
    if (!comer->in()) refused.push_back(comer->release());
    if (in) finished.push_back(in->release());
    in = comer->in() ? std::move(comer) : nullptr;
  }
  void end() {
    std::lock_guard<std::mutex> hold(m);
    if (in) finished.push_back(in->release());
    in.reset();
  }
};
reader_relay* relay = nullptr;
void relay_reader(const char*) { relay->next(); }

// A second writer, started at the first one's first poll once the first is
// announced; the first goes on once the second has polled too.
struct {
  std::thread::id first;
  std::thread thread;
  int rc = 0;
  const file_record* record = nullptr;
  std::mutex m;
  std::condition_variable cv;
  bool polled = false;
} other_writer;
void two_writers_relay(const char* path) {
  auto& w = other_writer;
  if (std::this_thread::get_id() == w.first) {
    if (!w.thread.joinable()) {
      std::string p = path;
      w.thread = std::thread(
          [p] { other_writer.rc = qvrapi_file_writetag(p.c_str(), other_writer.record); });
      std::unique_lock<std::mutex> hold(w.m);
      w.cv.wait(hold, [] { return other_writer.polled; });
    }
  } else {
    std::lock_guard<std::mutex> hold(w.m);
    w.polled = true;
    w.cv.notify_all();
  }
  relay->next();
}

// The writer under reads that overlap with no gap: it announces itself,
// the reader that comes stays out (-24, as while a writer holds the lock),
// the one in leaves, and the writer gets through well within its bound
// (without the announcement it was refused once the bound had passed). Two
// writers both get through, one after the other.
TEST_F(Tag, WriterGetsThroughReadsThatOverlap) {
  const std::string content = noise(9000, 23);
  struct {
    const char* what;
    bool processes;
    bool two_writers;
  } cases[] = {
#ifndef _WIN32
      {"readers in other processes", true, false},
#endif
      {"readers in other threads", false, false},
      {"two writers, readers in other threads", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vz::test::scoped_env wait("QVR_LOCK_WAIT", "1");
    const std::string path = doc("read", content);
    reader_relay readers;
    readers.path = path;
    readers.processes = c.processes;
    readers.in = std::make_unique<held_reader>(path, c.processes);
    ASSERT_TRUE(readers.in->in());
    relay = &readers;
    other_writer.first = std::this_thread::get_id();
    other_writer.record = &record_;
    other_writer.polled = false;
    vz::writetag_lock_busy_for_test(c.two_writers ? two_writers_relay : relay_reader);
    std::vector<int> rcs = {qvrapi_file_writetag(path.c_str(), &record_)};
    if (other_writer.thread.joinable()) {
      other_writer.thread.join();
      rcs.push_back(other_writer.rc);
    }
    vz::writetag_lock_busy_for_test(nullptr);
    readers.end();
    relay = nullptr;

    std::sort(rcs.begin(), rcs.end());
    // Wrapped, then (the second writer) re-keyed.
    const std::vector<int> expected = c.two_writers ? std::vector<int>{0, 1} : std::vector<int>{1};
    EXPECT_EQ(rcs, expected) << readers.came << " readers came, " << readers.refused.size()
                             << " stayed out";
    EXPECT_GE(readers.came, 1) << "the writer met the readers";
    EXPECT_FALSE(readers.refused.empty()) << "a reader that came while the writer waited";
    for (vz::status s : readers.refused) EXPECT_EQ(s, vz::status::busy);
    for (vz::status s : readers.finished) EXPECT_EQ(s, vz::status::ok);
    EXPECT_TRUE(unwrap(path) == content) << "the content intact";
    EXPECT_FALSE(file_exists(temp_of(path)));
  }
}

// Every reader of the library stays out while a writer waits, and comes in
// beside other readers when none does: before the writer came, and after.
TEST_F(Tag, ReadersStayOutOnlyWhileAWriterWaits) {
  const std::string content = noise(7000, 24);
  const std::string path = wrapped("doc", content);
  struct {
    const char* what;
    std::function<vz::status(const char*)> read;
  } readers[] = {
      {"identify",
       [](const char* p) {
         char out[37];
         return vz::container_file_identify(p, out);
       }},
      {"readtag",
       [](const char* p) {
         file_record r;
         return vz::container_readtag(p, r);
       }},
      {"examine",
       [](const char* p) {
         char out[37];
         bool container = false;
         file_record r;
         const vz::plat_file f = vz::plat_open(p, vz::open_read | vz::open_regular);
         return vz::container_examine(f, out, container, r);
       }},
      {"open",
       [](const char* p) {
         return vz::container_open(p, [](std::span<const std::uint8_t>) { return 0; });
       }},
  };
  static std::vector<std::pair<std::string, vz::status>> while_waiting;
  static vz::plat_file* in = nullptr;
  static decltype(readers)* all = nullptr;
  while_waiting.clear();
  all = &readers;
  auto reader = vz::plat_open(path.c_str(), vz::open_read);
  ASSERT_TRUE(reader.is_open());
  ASSERT_EQ(vz::plat_try_lock(reader, vz::plat_lock::shared), vz::lock_taken);
  in = &reader;
  for (const auto& r : readers) EXPECT_EQ(r.read(path.c_str()), vz::status::ok) << r.what;

  vz::test::scoped_env wait("QVR_LOCK_WAIT", "600");
  vz::writetag_lock_busy_for_test([](const char* p) {
    if (!in->is_open()) return;
    for (const auto& r : *all) while_waiting.emplace_back(r.what, r.read(p));
    in->close();
  });
  EXPECT_EQ(qvrapi_file_writetag(path.c_str(), &record_), 0);
  vz::writetag_lock_busy_for_test(nullptr);
  in = nullptr;
  all = nullptr;

  ASSERT_EQ(while_waiting.size(), std::size(readers)) << "the writer met the reader";
  for (const auto& [what, rc] : while_waiting) EXPECT_EQ(rc, vz::status::busy) << what;
  for (const auto& r : readers) EXPECT_EQ(r.read(path.c_str()), vz::status::ok) << r.what;
  EXPECT_TRUE(unwrap(path) == content) << "the content intact";
}

// A writer that gave up withdraws its announcement: a reader right after
// gets in beside the reader it waited for. On POSIX also while a process
// forked during the wait still shares the writer's open of the document
// (as a client the host starts then would, until it runs its program), so
// that closing alone would not withdraw it.
vz::status reader_during_wait = vz::status::ok;
#ifndef _WIN32
std::unique_ptr<vz::test::child> sharer;
#endif
void reader_and_sharer(const char* path) {
  char out[37];
  reader_during_wait = vz::container_file_identify(path, out);
#ifndef _WIN32
  if (!sharer) {
    sharer = std::make_unique<vz::test::child>(
        [] {
          char c;
          return ::read(0, &c, 1) == 1 ? 0 : 1;
        },
        vz::test::child_options{.hold_input = true});
  }
#endif
}

TEST_F(Tag, WriterThatGaveUpLeavesNoAnnouncement) {
  vz::test::scoped_env no_wait("QVR_LOCK_WAIT", "0");
  const std::string path = doc("doc", "plain words, read");
  auto reader = vz::plat_open(path.c_str(), vz::open_read);
  ASSERT_TRUE(reader.is_open());
  ASSERT_EQ(vz::plat_try_lock(reader, vz::plat_lock::shared), vz::lock_taken);
  reader_during_wait = vz::status::ok;
  vz::writetag_lock_busy_for_test(reader_and_sharer);
  EXPECT_EQ(qvrapi_file_writetag(path.c_str(), &record_), QVR_ERR_BUSY);
  vz::writetag_lock_busy_for_test(nullptr);
  EXPECT_EQ(reader_during_wait, vz::status::busy) << "announced while it waited";
  EXPECT_EQ(ident_of(path).size(), 36u) << "withdrawn once it gave up";
#ifndef _WIN32
  ASSERT_TRUE(sharer);
  sharer->write_input("g");
  EXPECT_EQ(sharer->wait(std::chrono::seconds(30)).status(), 0);
  sharer.reset();
#endif
  EXPECT_EQ(read_file(path), "plain words, read");
}

// Two processes wrap the same document at once: each call either did its
// whole work or was refused, and the document always opens to its content.
TEST_F(Tag, TwoProcessesWrappingOneDocument) {
  const std::string content = noise(6 << 20, 13);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string path = doc("shared", content);
#ifdef _WIN32
    // No fork: a second thread, whose open of the document locks against
    // this thread's as another process's would.
    int theirs = 0;
    std::thread other([&] { theirs = qvrapi_file_writetag(path.c_str(), &record_); });
    int mine = qvrapi_file_writetag(path.c_str(), &record_);
    other.join();
#else
    vz::test::child other([&] { return qvrapi_file_writetag(path.c_str(), &record_) + 100; });
    int mine = qvrapi_file_writetag(path.c_str(), &record_);
    vz::test::child_result r = other.wait();
    ASSERT_TRUE(r.exited);
    int theirs = r.code - 100;
#endif
    std::vector<int> rcs = {mine, theirs};
    std::sort(rcs.begin(), rcs.end());
    // Refused while the other ran, or the second re-keyed what the first wrapped.
    EXPECT_TRUE((rcs == std::vector<int>{QVR_ERR_BUSY, 1}) || (rcs == std::vector<int>{0, 1}))
        << mine << " " << theirs;
    EXPECT_EQ(readtag(path), 0);
    EXPECT_EQ(unwrap(path), content);
  }
}

// What another program does to the document between the writer's reading
// and its copy-back.
void append_to(const char* path) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << "more";
  ASSERT_TRUE(out.flush());
}
void rewrite_in_place(const char* path) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(0);
  f << "EDIT";
  ASSERT_TRUE(f.flush());
}
bool renamed_over = false;
void replace_by_rename(const char* path) {
  std::string other = std::string(path) + ".saved";
  write_file(other, "saved by an editor");
  // Over the file, as editors save. Windows may refuse to replace a file
  // that is open elsewhere (Wine always does): the save fails instead.
  renamed_over = vz::plat_rename(other.c_str(), path) == 0;
#ifndef _WIN32
  ASSERT_TRUE(renamed_over);
#endif
}
void touch_only(const char* path) {
  std::filesystem::last_write_time(path, std::filesystem::file_time_type(std::chrono::hours(1)));
}

TEST_F(Tag, DocumentChangedDuringTheCallIsLeftToTheOtherProgram) {
  struct {
    const char* what;
    void (*change)(const char*);
  } changes[] = {{"appended", append_to},
                 {"rewritten in place", rewrite_in_place},
                 {"replaced by rename", replace_by_rename},
                 {"modification time set", touch_only}};
  for (bool rekey : {false, true}) {
    for (const auto& c : changes) {
      SCOPED_TRACE(std::string(c.what) + (rekey ? " (re-key)" : " (wrap)"));
      const std::string content = noise(20000, 14);
      std::string path = rekey ? wrapped("doc", content) : doc("doc", content);
      vz::writetag_before_copy_back_for_test(c.change);
      const std::string before = read_file(path);
      int rc = qvrapi_file_writetag(path.c_str(), &record_);
      vz::writetag_before_copy_back_for_test(nullptr);
      if (c.change == replace_by_rename && !renamed_over) {
        EXPECT_EQ(rc, rekey ? 0 : 1) << "nothing changed the document";
        std::filesystem::remove(path + ".saved");
        continue;
      }
      EXPECT_EQ(rc, QVR_ERR_CHANGED);
      std::string after = read_file(path);
      if (c.change == replace_by_rename) {
        EXPECT_EQ(after, "saved by an editor");
      } else if (c.change == touch_only) {
        EXPECT_EQ(after, before);
      } else {
        EXPECT_NE(after, before);
        EXPECT_EQ(after.substr(4, 1000), before.substr(4, 1000)) << "not overwritten";
      }
      EXPECT_FALSE(file_exists(temp_of(path)));
    }
  }
}

// Another program writing without the lock during the copy-back or its
// flush: the call never says success, and the temporary file, the only
// complete container left, is kept.
TEST_F(Tag, DocumentChangedDuringTheCopyBackKeepsTheTemporaryFile) {
  struct {
    const char* what;
    void (*change)(const char*);
    int rc;
  } changes[] = {{"appended", append_to, QVR_ERR_COPY_BACK},
                 {"rewritten in place", rewrite_in_place, QVR_ERR_COPY_BACK},
                 {"replaced by rename", replace_by_rename, QVR_ERR_CHANGED}};
  for (bool rekey : {false, true}) {
    for (const auto& c : changes) {
      SCOPED_TRACE(std::string(c.what) + (rekey ? " (re-key)" : " (wrap)"));
      const std::string content = noise(20000, 16);
      std::string path = rekey ? wrapped("doc", content) : doc("doc", content);
      vz::writetag_after_copy_back_for_test(c.change);
      int rc = qvrapi_file_writetag(path.c_str(), &record_);
      vz::writetag_after_copy_back_for_test(nullptr);
      if (c.change == replace_by_rename && !renamed_over) {
        EXPECT_EQ(rc, rekey ? 0 : 1) << "nothing changed the document";
        std::filesystem::remove(path + ".saved");
        continue;
      }
      EXPECT_EQ(rc, c.rc);
      ASSERT_TRUE(file_exists(temp_of(path)));
      EXPECT_EQ(readtag(temp_of(path)), 0);
      EXPECT_TRUE(unwrap(temp_of(path)) == content) << "the kept file is complete";
      if (c.change == replace_by_rename) {
        EXPECT_EQ(read_file(path), "saved by an editor") << "the other program's save stays";
      }
      std::filesystem::remove(temp_of(path));
    }
  }
}

// The temporary name of a document whose name or path leaves no room for
// ".tmp<pid>": the name cut short before ".tmp<pid>-<6 hex digits>", as
// documented. This gives what comes before the random part.
std::string short_temp_of(const std::string& path) {
  const std::string suffix = ".tmp" + std::to_string(vz::plat_process_id()) + "-";
  const std::size_t name_at = path.find_last_of("/\\") + 1;
  std::size_t keep = std::min({path.size() - name_at, vz::plat_name_max(path) - suffix.size() - 6,
                               vz::plat_path_max() - 1 - name_at - suffix.size() - 6});
  return path.substr(0, name_at + keep) + suffix;
}

// The files beside path whose names begin with prefix's last component.
std::vector<std::string> files_named(const std::string& prefix) {
  const std::size_t name_at = prefix.find_last_of("/\\") + 1;
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(prefix.substr(0, name_at))) {
    std::string name = e.path().filename().string();
    if (name.compare(0, prefix.size() - name_at, prefix, name_at) == 0)
      out.push_back(prefix.substr(0, name_at) + name);
  }
  return out;
}

TEST_F(Tag, NamesTooLongForTheUsualTemporaryName) {
  // 4096 and 255 on Linux; on Windows 260, where the path limit comes first.
  const std::size_t path_max = vz::plat_path_max();
  std::string deep = dir_.path();
  while (deep.size() + 296 < path_max) deep += "/" + std::string(200, 'd');
  std::filesystem::create_directories(deep);
  struct named {
    const char* what;
    std::string path;
  };
  std::vector<named> cases;
  for (std::size_t n : {250, 255}) {
    std::string path = dir_.file(std::string(n, n == 250 ? 'n' : 'm'));
    if (path.size() < path_max)
      cases.push_back({n == 250 ? "250 characters" : "255 characters", path});
  }
  cases.push_back({"a path near the system's limit",
                   deep + "/" + std::string(path_max - 1 - deep.size() - 1 - 4, 'f')});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LT(c.path.size(), path_max);
    const std::string content = noise(9000, 15);
    write_file(c.path, content);
    ASSERT_NE(short_temp_of(c.path), temp_of(c.path));
    EXPECT_EQ(qvrapi_file_writetag(c.path.c_str(), &record_), 1);
    EXPECT_EQ(unwrap(c.path), content);
    EXPECT_EQ(qvrapi_file_writetag(c.path.c_str(), &record_), 0);
    EXPECT_EQ(readtag(c.path), 0);
    EXPECT_TRUE(files_named(short_temp_of(c.path)).empty());

    // A failed copy-back keeps the complete content under that name.
    bool kept = false;
    for (int n = 1; n < 100 && !kept; ++n) {
      vz::plat_fault_set(vz::plat_fault::write, n);
      int rc = qvrapi_file_writetag(c.path.c_str(), &record_);
      vz::plat_fault_clear();
      if (rc == 0) break;
      if (rc != QVR_ERR_COPY_BACK) continue;
      kept = true;
      const auto temps = files_named(short_temp_of(c.path));
      ASSERT_EQ(temps.size(), 1u);
      EXPECT_EQ(temps[0].size(), short_temp_of(c.path).size() + 6) << "6 hex digits";
      EXPECT_TRUE(unwrap(temps[0]) == content);
      std::filesystem::remove(temps[0]);
    }
    EXPECT_TRUE(kept);
    std::filesystem::remove(c.path);
  }
#ifndef _WIN32
  // Where not one character of the name fits beside the suffix. (Windows
  // makes no folder with a path that long; the rule is the same, names.cpp.)
  const std::size_t suffix = std::string(".tmp" + std::to_string(vz::plat_process_id())).size();
  std::string deepest = deep;
  deepest += "/" + std::string(4096 - 2 - suffix - deepest.size() - 1, 'e');
  std::filesystem::create_directories(deepest);
  std::string cramped = deepest + "/x";
  write_file(cramped, "cramped");
  EXPECT_EQ(qvrapi_file_writetag(cramped.c_str(), &record_), -1);
  EXPECT_EQ(read_file(cramped), "cramped");
#endif
}

// Two documents whose names share their first 250 bytes, wrapped at once:
// the second wrap runs while the first holds its temporary file (from the
// seam just before the first's copy-back), so both shortened names exist
// together and must differ.
std::string second_doc;
int second_rc = 0;
bool in_second = false;
void wrap_second(const char*) {
  if (in_second) return;
  in_second = true;
  file_record r = sample_record();
  second_rc = qvrapi_file_writetag(second_doc.c_str(), &r);
}

TEST_F(Tag, DocumentsWhoseNamesBeginAlikeGetTemporaryNamesOfTheirOwn) {
  const std::string common(250, 'c');
  const std::string content = noise(9000, 17);
  const std::string first = doc(common + "AAAAA", content);
  second_doc = doc(common + "BBBBB", content);
  if (first.size() >= vz::plat_path_max()) GTEST_SKIP() << "no such path here";
  in_second = false;
  second_rc = 0;
  vz::writetag_before_copy_back_for_test(wrap_second);
  int rc = qvrapi_file_writetag(first.c_str(), &record_);
  vz::writetag_before_copy_back_for_test(nullptr);
  EXPECT_TRUE(in_second);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(second_rc, 1);
  EXPECT_TRUE(unwrap(first) == content);
  EXPECT_TRUE(unwrap(second_doc) == content);
  EXPECT_TRUE(files_named(dir_.file(common)).size() == 2u) << "only the two documents remain";
}

// The chunk nonces of a container, in file order.
std::vector<std::string> nonces_of(const std::string& path) {
  auto f = vz::plat_open(path.c_str(), vz::open_read);
  std::vector<std::string> out;
  if (vz::read_tag_header(f, nullptr, nullptr) != 0) return out;
  vz::chunk_reader in(f);
  std::array<std::uint8_t, vz::chunk_max> sealed;
  for (int n; (n = vz::read_chunk(in, sealed)) > 0;)
    out.emplace_back(reinterpret_cast<const char*>(sealed.data()), 12);
  return out;
}

// Nonces come from the thread's batch of 256: a document of several batches,
// wrapped and then re-keyed twice, never shows one nonce twice, within a
// key or across them; and no batch is left in memory after a call.
TEST_F(Tag, NoncesAreNeverRepeatedAcrossBatchesAndTheBatchIsWiped) {
  const std::string content = noise(900 * 4096 + 11, 21);  // 901 chunks, 4 batches
  const std::string path = wrapped("doc", content);
  std::vector<std::string> all;
  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    if (pass > 0) {
      ASSERT_EQ(qvrapi_file_writetag(path.c_str(), &record_), 0);
    }
    const auto nonces = nonces_of(path);
    ASSERT_EQ(nonces.size(), 901u);
    all.insert(all.end(), nonces.begin(), nonces.end());
    std::size_t left = 1;
    const auto batch = vz::crypt_nonce_batch_for_test(left);
    EXPECT_EQ(left, 0u);
    EXPECT_TRUE(std::all_of(batch.begin(), batch.end(), [](std::uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(unwrap(path), content);
  std::sort(all.begin(), all.end());
  EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end()) << "a nonce repeats";

  // Between calls the batch holds only what is still to be handed out, and
  // the thread's key material goes with it.
  const vz::crypt_key key{1, 2, 3, 4, 5, 6, 7, 8};
  std::array<std::uint8_t, vz::crypt_capacity> sealed;
  std::size_t length = sealed.size();
  const std::uint8_t one[1] = {'x'};
  ASSERT_EQ(vz::crypt_enc(one, sealed, length, key), 0);
  std::size_t left = 0;
  auto batch = vz::crypt_nonce_batch_for_test(left);
  EXPECT_EQ(left, 255u);
  EXPECT_TRUE(std::all_of(batch.begin(), batch.begin() + 12, [](std::uint8_t b) { return b == 0; }))
      << "the nonce handed out is gone from the batch";
  EXPECT_FALSE(std::all_of(batch.begin() + 12, batch.end(), [](std::uint8_t b) { return b == 0; }));
  vz::crypt_forget();
  batch = vz::crypt_nonce_batch_for_test(left);
  EXPECT_EQ(left, 0u);
  EXPECT_TRUE(std::all_of(batch.begin(), batch.end(), [](std::uint8_t b) { return b == 0; }));
}

// MD5 of a large document runs on the call's worker: its failure there (the
// first block, one in the middle) ends the call as before, the document and
// what a reader is told unchanged, no temporary file left.
TEST_F(Tag, DigestFailureOnTheWorkerEndsTheCall) {
  const std::string content = noise(3 << 20, 23);
  const std::string plain = doc("plain", content);
  const std::string sealed = wrapped("sealed", content);
  ASSERT_TRUE(vz::md5_pipe(content.size()).threaded());
  const std::string sealed_bytes = read_file(sealed);
  for (int nth : {1, 5}) {
    SCOPED_TRACE(nth);
    struct {
      const char* what;
      const std::string& path;
      const std::string original;
      std::function<int()> call;
    } cases[] = {
        {"wrap", plain, content, [&] { return qvrapi_file_writetag(plain.c_str(), &record_); }},
        {"re-key", sealed, sealed_bytes,
         [&] { return qvrapi_file_writetag(sealed.c_str(), &record_); }},
        {"readtag", sealed, sealed_bytes, [&] { return readtag(sealed); }},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.what);
      vz::plat_fault_set(vz::plat_fault::digest, nth);
      const int rc = c.call();
      vz::plat_fault_clear();
      EXPECT_EQ(rc, -1) << "without the fault: 1, 0 and 0";
      EXPECT_EQ(read_file(c.path), c.original);
      EXPECT_FALSE(file_exists(temp_of(c.path)));
    }
  }
  EXPECT_EQ(qvrapi_file_writetag(plain.c_str(), &record_), 1);
  EXPECT_EQ(unwrap(plain), content);
  EXPECT_EQ(readtag(sealed), 0);
}

// Every write, flush and space reservation of the writer fails in turn: the
// document is then byte-identical to before, or the call reports the failed
// copy-back and the kept temporary file is a complete container.
class TagFaults : public Tag,
                  public ::testing::WithParamInterface<std::tuple<vz::plat_fault, bool>> {};

TEST_P(TagFaults, EveryFailureLeavesTheDocumentOrACompleteTemporaryFile) {
  auto [kind, rekey] = GetParam();
  const std::string content = noise(700 * 1024, 9);  // several buffered writes each way
  std::string path = rekey ? wrapped("doc", content) : doc("doc", content);
  // A private document: the kept temporary file must be no less private.
  vz::test::make_private(path);
  const std::string original = read_file(path);
  file_record want;
  if (rekey) {
    ASSERT_EQ(qvrapi_file_readtag(path.c_str(), &want), 0);
  }

  int unchanged = 0, copy_back = 0;
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 100) << "the fault never stops firing";
    vz::plat_fault_set(kind, n);
    int rc = qvrapi_file_writetag(path.c_str(), &record_);
    vz::plat_fault_clear();
    if (rc == (rekey ? 0 : 1)) break;  // fewer than n such calls: done
    if (rc == QVR_ERR_WRITE) {
      ++unchanged;
      EXPECT_EQ(read_file(path), original) << "n=" << n;
      EXPECT_FALSE(file_exists(temp_of(path))) << "n=" << n;
    } else if (rc == QVR_ERR_COPY_BACK) {
      ++copy_back;
      EXPECT_TRUE(vz::test::private_to_owner(temp_of(path))) << "n=" << n;
      file_record got;
      ASSERT_EQ(qvrapi_file_readtag(temp_of(path).c_str(), &got), 0) << "n=" << n;
      if (rekey) {
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "n=" << n;
      }
      EXPECT_EQ(unwrap(temp_of(path)), content) << "n=" << n;
      // What the host is told to do: move the kept file over the document.
      ASSERT_EQ(vz::plat_rename(temp_of(path).c_str(), path.c_str()), 0);
      EXPECT_EQ(unwrap(path), content);
      write_file(path, original);
    } else {
      FAIL() << "n=" << n << " rc=" << rc;
    }
  }
  EXPECT_FALSE(file_exists(temp_of(path)));
  EXPECT_EQ(unwrap(path), content);
  EXPECT_EQ(readtag(path), 0);
  EXPECT_GE(unchanged, 1);
  if (kind != vz::plat_fault::reserve) {
    EXPECT_GE(copy_back, 1) << "the copy-back's own writes and flush are checked";
  }
  if (kind == vz::plat_fault::write) {
    EXPECT_GE(unchanged + copy_back, 4);
  }
}

std::string fault_case_name(
    const ::testing::TestParamInfo<std::tuple<vz::plat_fault, bool>>& info) {
  static const char* kinds[] = {"write", "sync", "reserve"};
  return std::string(kinds[static_cast<int>(std::get<0>(info.param))]) +
         (std::get<1>(info.param) ? "_rekey" : "_wrap");
}

INSTANTIATE_TEST_SUITE_P(WrapAndRekey, TagFaults,
                         ::testing::Combine(::testing::Values(vz::plat_fault::write,
                                                              vz::plat_fault::sync,
                                                              vz::plat_fault::reserve),
                                            ::testing::Bool()),
                         fault_case_name);

}  // namespace
