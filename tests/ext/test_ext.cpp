// The companion's functions through their C face: open, open to a file,
// unwrap, scan, words and the header key file.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/codes.hpp"
#include "container/container.hpp"
#include "container/format.hpp"
#include "platform/platform.hpp"
#include "support/access.hpp"
#include "support/env.hpp"
#include "support/fake_vsh.hpp"
#include "support/temp_dir.hpp"
#include "vizedururid_ext.h"

namespace {

namespace fs = std::filesystem;
using vz::test::noise;
using vz::test::read_file;
using vz::test::temp_dir;
using vz::test::write_file;

constexpr const char* key = "0011223344556677";
constexpr std::size_t first_chunk = 18 + 1208 + 28;  // header and sealed tag
constexpr std::size_t sealed_chunk = 2 + 4096 + 28;  // a full chunk in the file

// Which file a path names, asked of the system itself: the device and inode
// on POSIX, the volume and file index on Windows.
std::pair<std::uint64_t, std::uint64_t> file_identity(const std::string& path) {
#ifdef _WIN32
  HANDLE h = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {0, 0};
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  CloseHandle(h);
  if (!ok) return {0, 0};
  return {info.dwVolumeSerialNumber,
          (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
#endif
}

class Companion : public ::testing::Test {
 protected:
  void SetUp() override { vz::crypt_ready_set_for_test(key); }
  void TearDown() override { vz::crypt_ready_set_for_test(key); }

  std::string wrapped(const std::string& name, const std::string& content,
                      const char* filecode = "FC-EXT") {
    std::string path = dir_.file(name);
    write_file(path, content);
    file_record r{};
    std::strcpy(r.filecode, filecode);
    EXPECT_EQ(qvrapi_file_writetag(path.c_str(), &r), 1);
    return path;
  }

  temp_dir dir_;
};

// What a sink was given.
struct collected {
  std::string bytes;
  std::size_t pieces = 0;
  std::size_t largest = 0;
  int fail_at = -1;  // the piece (0-based) the sink refuses
  static int QVR_CALL put(void* self, const unsigned char* data, std::size_t size) {
    auto* c = static_cast<collected*>(self);
    if (c->fail_at >= 0 && c->pieces == static_cast<std::size_t>(c->fail_at)) return 1;
    c->bytes.append(reinterpret_cast<const char*>(data), size);
    c->largest = std::max(c->largest, size);
    ++c->pieces;
    return 0;
  }
};

// A progress callback that asks to stop at its nth call, and can act on the
// file at a given byte count (between the passes of open).
struct progress_probe {
  int calls = 0;
  int stop_at = -1;
  std::uint64_t last_total = 0;
  std::function<void(std::uint64_t)> act;
  static int QVR_CALL report(void* self, std::uint64_t done, std::uint64_t total) {
    auto* p = static_cast<progress_probe*>(self);
    p->last_total = total;
    if (p->act) p->act(done);
    return p->calls++ == p->stop_at ? 1 : 0;
  }
};

TEST_F(Companion, OpenStreamsTheVerifiedContentInOrder) {
  for (std::size_t size : {0, 1, 4096, 4097, 300000}) {
    std::string content = noise(size, static_cast<unsigned>(size) + 3);
    std::string path = wrapped("d", content);
    collected got;
    progress_probe progress;
    ASSERT_EQ(qvrx_open(path.c_str(), &collected::put, &got, &progress_probe::report, &progress), 0)
        << size;
    EXPECT_EQ(got.bytes, content) << size;
    EXPECT_LE(got.largest, 4096u);
    EXPECT_EQ(got.pieces, (size + 4095) / 4096) << size;
    EXPECT_GT(progress.calls, 0);
  }
}

TEST_F(Companion, OpenStopsWhenProgressAsksAndWhenTheSinkFails) {
  std::string content = noise(200000, 5);
  std::string path = wrapped("s", content);
  // Asked in the first (verifying) pass: nothing reaches the sink.
  collected got;
  progress_probe stop_first;
  stop_first.stop_at = 0;
  EXPECT_EQ(qvrx_open(path.c_str(), &collected::put, &got, &progress_probe::report, &stop_first),
            QVRX_ERR_STOPPED);
  EXPECT_EQ(got.pieces, 0u);

  collected refusing;
  refusing.fail_at = 3;
  EXPECT_EQ(qvrx_open(path.c_str(), &collected::put, &refusing, nullptr, nullptr), QVRX_ERR_SINK);
  EXPECT_EQ(refusing.bytes, content.substr(0, 3 * 4096));

  // The file is untouched and opens afterwards.
  collected again;
  EXPECT_EQ(qvrx_open(path.c_str(), &collected::put, &again, nullptr, nullptr), 0);
  EXPECT_EQ(again.bytes, content);
  EXPECT_EQ(qvrx_open(nullptr, &collected::put, &again, nullptr, nullptr), QVR_ERR_GENERAL);
  EXPECT_EQ(qvrx_open(path.c_str(), nullptr, nullptr, nullptr, nullptr), QVR_ERR_GENERAL);
}

// Two chunks exchanged after the first pass verified the file: each still
// decrypts, but what reaches the sink must be only what was verified.
TEST_F(Companion, OpenRefusesAChunkThatChangedAfterItWasVerified) {
  std::string content = noise(6 * 4096, 11);
  std::string path = wrapped("c", content);
  const std::uint64_t size = fs::file_size(path);
  bool swapped = false;
  progress_probe probe;
  probe.act = [&](std::uint64_t done) {
    if (swapped || done < size) return;
    std::string bytes = read_file(path);
    std::swap_ranges(bytes.begin() + first_chunk, bytes.begin() + first_chunk + sealed_chunk,
                     bytes.begin() + first_chunk + sealed_chunk);
    // In place, as an editor writing over the file would: same inode.
    vz::plat_file f = vz::plat_open(path.c_str(), vz::open_read | vz::open_write);
    ASSERT_TRUE(f.is_open());
    ASSERT_EQ(
        vz::plat_write_all(f, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}),
        0);
    swapped = true;
  };
  collected got;
  int rc = qvrx_open(path.c_str(), &collected::put, &got, &progress_probe::report, &probe);
  EXPECT_TRUE(swapped);
  EXPECT_LT(rc, 0);
  EXPECT_TRUE(got.bytes == content.substr(0, got.bytes.size()))
      << "content that was not verified reached the sink";
  EXPECT_EQ(got.bytes.size(), 0u) << "the first chunk changed: none of it may be streamed";
}

TEST_F(Companion, OpenToFileIsPrivateCompleteOrAbsent) {
  std::string content = noise(100000, 8);
  std::string path = wrapped("o", content);
  const std::string out = dir_.file("out");
  // Private whatever the umask; on Windows whatever the folder would pass
  // on: a DACL for the user, SYSTEM and Administrators alone.
  vz::test::scoped_umask mask(022);
  ASSERT_EQ(qvrx_open_to_file(path.c_str(), out.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(read_file(out), content);
  EXPECT_TRUE(vz::test::private_to_owner(out));
  // Renamed over an output others could read, it is private all the same.
  vz::test::open_to_everyone(out);
  ASSERT_FALSE(vz::test::private_to_owner(out));
  ASSERT_EQ(qvrx_open_to_file(path.c_str(), out.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(read_file(out), content);
  EXPECT_TRUE(vz::test::private_to_owner(out));

  // Failures leave the previous output as it was and nothing beside it.
  write_file(dir_.file("plain"), "not a container");
  write_file(out, "previous");
  progress_probe stop;
  stop.stop_at = 1;
  EXPECT_EQ(qvrx_open_to_file(dir_.file("plain").c_str(), out.c_str(), nullptr, nullptr),
            QVR_ERR_NOT_CONTAINER);
  EXPECT_EQ(qvrx_open_to_file(path.c_str(), out.c_str(), &progress_probe::report, &stop),
            QVRX_ERR_STOPPED);
  EXPECT_EQ(read_file(out), "previous");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"o", "out", "plain"}));
}

TEST_F(Companion, UnwrapRoundTripKeepsTheFileAndRefusesPlainAndLockedOnes) {
  std::string content = noise(3 * 4096 + 17, 12);
  std::string path = dir_.file("u");
  write_file(path, content);
  const auto before = file_identity(path);
  ASSERT_NE(before.second, 0u);
  file_record r{};
  std::strcpy(r.filecode, "FC-U");
  ASSERT_EQ(qvrapi_file_writetag(path.c_str(), &r), 1);
  ASSERT_NE(read_file(path), content);
  progress_probe progress;
  ASSERT_EQ(qvrx_unwrap(path.c_str(), &progress_probe::report, &progress), 0);
  EXPECT_EQ(read_file(path), content) << "cut to the plain length, byte for byte";
  EXPECT_EQ(file_identity(path), before) << "the same file, not one renamed over it";
  EXPECT_GT(progress.calls, 0);

  // A plain file is refused and left as it is.
  EXPECT_EQ(qvrx_unwrap(path.c_str(), nullptr, nullptr), QVR_ERR_NOT_CONTAINER);
  EXPECT_EQ(read_file(path), content);

  // Another call holding the lock: busy, the container untouched.
  ASSERT_EQ(qvrapi_file_writetag(path.c_str(), &r), 1);
  const std::string sealed = read_file(path);
  {
    vz::plat_file holder = vz::plat_open(path.c_str(), vz::open_read);
    ASSERT_EQ(vz::plat_try_lock(holder, vz::plat_lock::exclusive), vz::lock_taken);
    EXPECT_EQ(qvrx_unwrap(path.c_str(), nullptr, nullptr), QVR_ERR_BUSY);
    EXPECT_EQ(read_file(path), sealed);
  }
  // Stopped before the copy-back: the container is as it was, no file
  // beside it.
  progress_probe stop;
  stop.stop_at = 0;
  EXPECT_EQ(qvrx_unwrap(path.c_str(), &progress_probe::report, &stop), QVRX_ERR_STOPPED);
  EXPECT_EQ(read_file(path), sealed);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
  // A damaged container is not unwrapped into damaged content.
  std::string cut = sealed.substr(0, sealed.size() - 9);
  write_file(path, cut);
  EXPECT_EQ(qvrx_unwrap(path.c_str(), nullptr, nullptr), QVR_ERR_CHUNK_READ);
  EXPECT_EQ(read_file(path), cut);
}

// A copy-back that fails (its flush, here) leaves the complete plain
// document in the temporary file beside the container, as the tag writer
// leaves the complete container.
TEST_F(Companion, UnwrapKeepsThePlainDocumentWhenTheCopyBackFails) {
  std::string content = noise(20000, 14);
  std::string path = wrapped("k", content);
  // The first flush is the temporary file's, the second the document's.
  vz::plat_fault_set(vz::plat_fault::sync, 2);
  const int rc = qvrx_unwrap(path.c_str(), nullptr, nullptr);
  vz::plat_fault_clear();
  EXPECT_EQ(rc, QVR_ERR_COPY_BACK);
  const std::string kept = path + ".tmp" + std::to_string(vz::plat_process_id());
  EXPECT_EQ(read_file(kept), content);
  std::filesystem::remove(kept);
}

struct scan_result {
  int status;
  bool container;
  std::string ident;
  std::string filecode;
};
struct scan_log {
  std::map<std::string, scan_result> items;
  int concurrent = 0;
  int most_concurrent = 0;
  static int QVR_CALL add(void* self, const qvrx_scan_item* item) {
    auto* s = static_cast<scan_log*>(self);
    s->most_concurrent = std::max(s->most_concurrent, ++s->concurrent);
    EXPECT_EQ(s->items.count(item->path), 0u) << item->path << " twice";
    s->items[item->path] = {item->status, item->is_container != 0, item->ident,
                            item->is_container ? item->record.filecode : ""};
    --s->concurrent;
    return 0;
  }
};

#ifdef _WIN32
bool is_link(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A junction: the link to a folder an ordinary user may make (a symbolic
// link needs a privilege or developer mode).
bool make_junction(const std::string& target, const std::string& link) {
  if (!CreateDirectoryA(link.c_str(), nullptr)) return false;
  HANDLE h = CreateFileA(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  char full[MAX_PATH];
  wchar_t wide[MAX_PATH];
  bool made = h != INVALID_HANDLE_VALUE &&
              GetFullPathNameA(target.c_str(), MAX_PATH, full, nullptr) > 0 &&
              MultiByteToWideChar(CP_ACP, 0, full, -1, wide, MAX_PATH) > 0;
  if (made) {
    // The mount point's reparse data (not in the user-mode headers): the
    // NT path, then the name shown, each ending in a null.
    const std::wstring nt = L"\\??\\" + std::wstring(wide), shown = wide;
    const std::size_t names = (nt.size() + 1 + shown.size() + 1) * sizeof(wchar_t);
    std::vector<std::uint8_t> data(8 + 8 + names);
    auto put16 = [&](std::size_t at, std::size_t v) {
      data[at] = static_cast<std::uint8_t>(v);
      data[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(data.data(), &tag, 4);
    put16(4, 8 + names);                           // ReparseDataLength
    put16(8, 0);                                   // SubstituteNameOffset
    put16(10, nt.size() * sizeof(wchar_t));        // SubstituteNameLength
    put16(12, (nt.size() + 1) * sizeof(wchar_t));  // PrintNameOffset
    put16(14, shown.size() * sizeof(wchar_t));     // PrintNameLength
    std::memcpy(data.data() + 16, nt.c_str(), (nt.size() + 1) * sizeof(wchar_t));
    std::memcpy(data.data() + 16 + (nt.size() + 1) * sizeof(wchar_t), shown.c_str(),
                (shown.size() + 1) * sizeof(wchar_t));
    DWORD got = 0;
    made = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()),
                           nullptr, 0, &got, nullptr) != 0;
  }
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!made) RemoveDirectoryA(link.c_str());
  return made && is_link(link);
}
#endif

// Links in root to a file and to a folder outside it: which of them the
// system made. POSIX makes both. Windows makes the junction for anyone and
// the file's link in developer mode or with the privilege; Wine 8 makes
// neither (its CreateSymbolicLink makes nothing and says it did, and it has
// no FSCTL_SET_REPARSE_POINT), so there the scan is checked without them.
struct links_made {
  bool file = false;
  bool folder = false;
};
links_made make_links_out(const temp_dir& outside, const std::string& root) {
  links_made made;
#ifdef _WIN32
  made.file = CreateSymbolicLinkA((root + "/link-out").c_str(), outside.file("secret").c_str(),
                                  SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
              is_link(root + "/link-out");
  if (!made.file) DeleteFileA((root + "/link-out").c_str());
  made.folder = make_junction(outside.path(), root + "/folder-out");
  if (!made.file || !made.folder) {
    std::printf("note: no %s made here; the scan is checked without %s\n",
                made.file || made.folder ? "link to a file or folder" : "links",
                made.file || made.folder ? "it" : "them");
  }
#else
  fs::create_symlink(outside.file("secret"), root + "/link-out");
  fs::create_directory_symlink(outside.path(), root + "/folder-out");
  made.file = made.folder = true;
#endif
  return made;
}

TEST_F(Companion, ScanReportsEveryFileOnceAndFollowsNoLinkOut) {
  temp_dir outside;
  write_file(outside.file("secret"), "outside the folder");
  const std::string root = dir_.file("tree");
  fs::create_directories(root + "/sub/deeper");
  std::map<std::string, std::string> plain = {
      {root + "/a.txt", noise(1000, 1)},
      {root + "/sub/b.bin", noise(70000, 2)},
      {root + "/sub/deeper/empty", ""},
  };
  for (const auto& [p, c] : plain) write_file(p, c);
  const std::string box_content = noise(50000, 3);
  write_file(root + "/sub/box", box_content);
  file_record r{};
  std::strcpy(r.filecode, "FC-BOX");
  ASSERT_EQ(qvrapi_file_writetag((root + "/sub/box").c_str(), &r), 1);
  // A container cut inside a chunk: its content cannot be read.
  std::string sealed = read_file(root + "/sub/box");
  write_file(root + "/cut", sealed.substr(0, sealed.size() - 5));
  const links_made links = make_links_out(outside, root);
  const std::size_t entries = 5 + links.file + links.folder;

  std::map<std::string, std::string> expected_ident;
  for (const auto& [p, c] : plain) {
    char ident[QVR_IDENT_SIZE] = {};
    ASSERT_EQ(qvrapi_file_identify(p.c_str(), ident), 0);
    expected_ident[p] = ident;
  }

  std::map<std::string, scan_result> first;
  for (unsigned threads : {0u, 1u, 4u}) {
    SCOPED_TRACE(threads);
    scan_log log;
    int n = qvrx_scan(root.c_str(), threads, &scan_log::add, &log);
    EXPECT_EQ(n, static_cast<int>(entries));
    EXPECT_EQ(log.most_concurrent, 1) << "callbacks one at a time";
    ASSERT_EQ(log.items.size(), entries);
    for (const auto& [p, c] : plain) {
      EXPECT_EQ(log.items[p].status, 0) << p;
      EXPECT_FALSE(log.items[p].container) << p;
      EXPECT_EQ(log.items[p].ident, expected_ident[p]) << p;
    }
    const scan_result& box = log.items[root + "/sub/box"];
    EXPECT_EQ(box.status, 0);
    EXPECT_TRUE(box.container);
    EXPECT_EQ(box.filecode, "FC-BOX");
    char box_ident[QVR_IDENT_SIZE] = {};
    ASSERT_EQ(qvrapi_file_identify((root + "/sub/box").c_str(), box_ident), 0);
    EXPECT_EQ(box.ident, box_ident);
    EXPECT_EQ(log.items[root + "/cut"].status, QVR_ERR_CHUNK_READ);
    EXPECT_EQ(log.items[root + "/cut"].ident, "");
    // The links are reported as not followed; nothing under the folder
    // they point to is.
    if (links.file) {
      EXPECT_EQ(log.items[root + "/link-out"].status, QVR_ERR_GENERAL);
    }
    if (links.folder) {
      EXPECT_EQ(log.items[root + "/folder-out"].status, QVR_ERR_GENERAL);
    }
    for (const auto& [p, item] : log.items) {
      EXPECT_EQ(p.find(outside.path()), std::string::npos) << p;
    }
    if (first.empty()) {
      first = log.items;
    } else {
      for (const auto& [p, item] : log.items) {
        EXPECT_EQ(item.status, first[p].status) << p;
        EXPECT_EQ(item.ident, first[p].ident) << p;
      }
    }
  }
  scan_log log;
  EXPECT_EQ(qvrx_scan(dir_.file("absent").c_str(), 0, &scan_log::add, &log), QVR_ERR_GENERAL);
  EXPECT_EQ(qvrx_scan((root + "/a.txt").c_str(), 0, &scan_log::add, &log), QVR_ERR_GENERAL);
  if (links.folder) {
    EXPECT_EQ(qvrx_scan((root + "/folder-out").c_str(), 0, &scan_log::add, &log), QVR_ERR_GENERAL)
        << "the folder itself may not be a link either";
  }
}

TEST_F(Companion, ScanStopsWhenTheCallbackAsks) {
  for (int i = 0; i < 50; ++i) write_file(dir_.file("f" + std::to_string(i)), noise(100, i));
  struct stopper {
    int seen = 0;
    static int QVR_CALL add(void* self, const qvrx_scan_item*) {
      return ++static_cast<stopper*>(self)->seen == 5 ? 1 : 0;
    }
  } s;
  EXPECT_EQ(qvrx_scan(dir_.path().c_str(), 4, &stopper::add, &s), QVRX_ERR_STOPPED);
  EXPECT_EQ(s.seen, 5) << "no call after the one that asked to stop";
}

// Every number of every function in the table has words of its own.
TEST(CompanionWords, EveryCodeInTheTableHasWords) {
  struct row {
    const char* table_name;
    int number;
  };
  std::vector<row> rows;
#define VZ_EXPORT(e, remote)
#define VZ_CODE(e, cause, number) rows.push_back({#e, number});
#include "api/codes.inc"
#undef VZ_EXPORT
#undef VZ_CODE
  const std::set<std::string> companion = {"open", "open_to_file", "unwrap",
                                           "scan", "check_server", "thumbprint_time"};
  ASSERT_GT(rows.size(), 100u);
  for (const row& r : rows) {
    const std::string fn =
        (companion.count(r.table_name) ? "qvrx_" : "qvrapi_") + std::string(r.table_name);
    const char* words = qvrx_strerror(fn.c_str(), r.number);
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(std::string(words).find("undocumented"), std::string::npos) << fn << r.number;
    EXPECT_GT(std::strlen(words), 10u) << fn << " " << r.number;
  }
  EXPECT_NE(std::string(qvrx_strerror("qvrx_scan", -77)).find("undocumented"), std::string::npos);
  EXPECT_STREQ(qvrx_strerror("qvrapi_scan", -1), "not a function of the library");
  EXPECT_STREQ(qvrx_strerror("qvrx_login", -1), "not a function of the library");
  EXPECT_NE(qvrx_strerror(nullptr, -1), nullptr);
  EXPECT_NE(std::string(qvrx_strerror("qvrapi_file_readtag", -2)),
            std::string(qvrx_strerror("qvrapi_login", -2)));
}

TEST(CompanionVersions, NumbersAndStringsAgreeWithTheHeaders) {
  EXPECT_EQ(qvrx_version(), VIZEDURURID_EXT_VERSION_MAJOR * 10000L +
                                VIZEDURURID_EXT_VERSION_MINOR * 100L +
                                VIZEDURURID_EXT_VERSION_PATCH);
  EXPECT_EQ(qvrx_core_version(), VIZEDURURID_VERSION_MAJOR * 10000L +
                                     VIZEDURURID_VERSION_MINOR * 100L + VIZEDURURID_VERSION_PATCH);
  EXPECT_EQ(std::string(qvrx_version_string()),
            std::to_string(VIZEDURURID_EXT_VERSION_MAJOR) + "." +
                std::to_string(VIZEDURURID_EXT_VERSION_MINOR) + "." +
                std::to_string(VIZEDURURID_EXT_VERSION_PATCH));
  EXPECT_EQ(std::string(qvrx_core_version_string()),
            std::to_string(VIZEDURURID_VERSION_MAJOR) + "." +
                std::to_string(VIZEDURURID_VERSION_MINOR) + "." +
                std::to_string(VIZEDURURID_VERSION_PATCH));
}

#ifdef _WIN32
// The user this process runs as, in SDDL's words.
std::string user_sid_text() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  alignas(8) unsigned char buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buf;
  const bool ok = GetTokenInformation(token, TokenUser, buf, size, &size) != 0;
  CloseHandle(token);
  char* text = nullptr;
  if (!ok || !ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text)) {
    return "";
  }
  std::string s = text;
  LocalFree(text);
  return s;
}

// A file made with the owner and DACL of sddl ("%U" stands for the user's
// SID): made so, not changed afterwards, as Wine maps a DACL to POSIX mode
// bits only when the file is created. The system's error on failure.
DWORD create_with_security(const std::string& path, const std::string& text, std::string sddl) {
  const std::string user = user_sid_text();
  if (user.empty()) return ERROR_NO_TOKEN;
  for (std::size_t at; (at = sddl.find("%U")) != std::string::npos;) sddl.replace(at, 2, user);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    return GetLastError();
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h =
      CreateFileA(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD error = h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) return error;
  DWORD put = 0;
  const bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr) &&
                  put == text.size();
  CloseHandle(h);
  return ok ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

// The file's owner and DACL as the system reports them, in SDDL.
std::string security_text(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  constexpr SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr,
                            &sd) != ERROR_SUCCESS) {
    return "";
  }
  char* text = nullptr;
  std::string s;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorA(sd, SDDL_REVISION_1, what, &text,
                                                           nullptr)) {
    s = text;
    LocalFree(text);
  }
  LocalFree(sd);
  return s;
}
#endif

TEST(HeaderKeyFile, OnlyAPrivateFileOfTheUsersOwnIsTaken) {
  temp_dir dir;
  const std::string path = dir.file("key");
  vz::crypt_key want{}, got{};
  ASSERT_TRUE(vz::header_key_parse("8899aabbccddeeff", want));
#ifdef _WIN32
  // The same rule in Windows terms: the owner is the user, and the DACL
  // lets no one but the user, SYSTEM and Administrators read. shows: what
  // the file's security must show for the rights that make it refused.
  struct {
    const char* name;
    const char* text;
    const char* sddl;
    const char* shows;
    bool taken;
  } cases[] = {
      {"the user's alone", "8899aabbccddeeff", "O:%UD:P(A;;FA;;;%U)", nullptr, true},
      {"read only, with a line end", "8899AABBCCDDEEFF\r\n", "O:%UD:P(A;;FR;;;%U)", nullptr, true},
      {"SYSTEM and Administrators too", "8899aabbccddeeff",
       "O:%UD:P(A;;FA;;;%U)(A;;FA;;;SY)(A;;FA;;;BA)", nullptr, true},
      {"Users may read", "8899aabbccddeeff", "O:%UD:P(A;;FA;;;%U)(A;;FR;;;BU)", ";BU)", false},
      {"everyone may read", "8899aabbccddeeff", "O:%UD:P(A;;FA;;;%U)(A;;FR;;;WD)", ";WD)", false},
      {"no DACL: everyone may", "8899aabbccddeeff", "O:%UD:NO_ACCESS_CONTROL",
       "D:NO_ACCESS_CONTROL", false},
      {"the Administrators' own", "8899aabbccddeeff", "O:BAD:P(A;;FA;;;%U)", "O:BA", false},
      {"malformed", "8899aabbccddeef", "O:%UD:P(A;;FA;;;%U)", nullptr, false},
      {"two keys", "8899aabbccddeeff\n8899aabbccddeeff\n", "O:%UD:P(A;;FA;;;%U)", nullptr, false},
  };
#else
  struct {
    const char* name;
    const char* text;
    unsigned mode;
    bool other_owner;
    bool taken;
  } cases[] = {
      {"0600", "8899aabbccddeeff", 0600, false, true},
      {"0400 with a line end", "8899AABBCCDDEEFF\n", 0400, false, true},
      {"group may read", "8899aabbccddeeff", 0640, false, false},
      {"everyone may read", "8899aabbccddeeff", 0604, false, false},
      {"another user's", "8899aabbccddeeff", 0600, true, false},
      {"malformed", "8899aabbccddeef", 0600, false, false},
      {"two keys", "8899aabbccddeeff\n8899aabbccddeeff\n", 0600, false, false},
  };
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifdef _WIN32
    // The last case's file goes first: Wine removes one its user may only
    // read (a read-only file to it) once it is made writable again.
    SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileA(path.c_str());
    const DWORD made = create_with_security(path, c.text, c.sddl);
    // Windows makes a file of another owner only for an elevated process.
    // Wine 8 keeps no security descriptor: it makes one from the POSIX mode
    // bits, so a group's entry, a missing DACL and another owner are lost
    // (the file reads back as the user's, an Everyone entry standing for
    // the other bits only). Such a case is passed over where the system did
    // not make the file it describes.
    if (c.shows &&
        (made == ERROR_INVALID_OWNER ||
         (made == ERROR_SUCCESS && security_text(path).find(c.shows) == std::string::npos))) {
      std::printf("note: no file '%s' made here; case passed over\n", c.name);
      continue;
    }
    ASSERT_EQ(made, static_cast<DWORD>(ERROR_SUCCESS));
#else
    ::unlink(path.c_str());
    write_file(path, c.text);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(::chown(path.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
    }
#endif
    got = {};
    EXPECT_EQ(vz::header_key_read_file(path.c_str(), got), c.taken);
    if (c.taken) {
      EXPECT_EQ(got, want);
    }
  }
  got = {};
  EXPECT_FALSE(vz::header_key_read_file(dir.file("absent").c_str(), got));
  EXPECT_FALSE(vz::header_key_read_file(dir.path().c_str(), got)) << "a folder";
}

TEST(HeaderKeyFile, TheVariableWinsOverTheFile) {
  temp_dir dir;
  const std::string path = dir.file("key");
  write_file(path, "8899aabbccddeeff\n");
  vz::test::make_private(path);
  vz::crypt_key from_file{}, from_env{}, got{};
  ASSERT_TRUE(vz::header_key_parse("8899aabbccddeeff", from_file));
  ASSERT_TRUE(vz::header_key_parse("0011223344556677", from_env));
  {
    vz::test::scoped_env k("QVR_HEADER_KEY", nullptr);
    vz::test::scoped_env f("QVR_HEADER_KEY_FILE", path.c_str());
    ASSERT_TRUE(vz::header_key_from_settings(got));
    EXPECT_EQ(got, from_file);
  }
  {
    vz::test::scoped_env k("QVR_HEADER_KEY", "0011223344556677");
    vz::test::scoped_env f("QVR_HEADER_KEY_FILE", path.c_str());
    ASSERT_TRUE(vz::header_key_from_settings(got));
    EXPECT_EQ(got, from_env);
  }
  {
    // Set but malformed, it still wins: no file is read behind its back.
    vz::test::scoped_env k("QVR_HEADER_KEY", "nonsense");
    vz::test::scoped_env f("QVR_HEADER_KEY_FILE", path.c_str());
    EXPECT_FALSE(vz::header_key_from_settings(got));
  }
  {
    vz::test::scoped_env k("QVR_HEADER_KEY", nullptr);
    vz::test::scoped_env f("QVR_HEADER_KEY_FILE", nullptr);
    EXPECT_FALSE(vz::header_key_from_settings(got));
  }
}

}  // namespace
