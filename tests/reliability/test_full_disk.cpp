// A file system that fills up: a small tmpfs mounted here (root only; the
// tests say why they skip otherwise), filled to the last page. Every call
// that writes must fail with its documented code and leave no document,
// identity file or report half-written, and no temporary file behind.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "small_tmpfs.hpp"
#include "support/fake_vsh.hpp"
#include "vizedururid.h"

namespace {

namespace fs = std::filesystem;
using vz::test::page;
using vz::test::read_file;
using vz::test::scoped_env;
using vz::test::small_tmpfs;
using vz::test::temp_dir;
using vz::test::write_file;

constexpr const char* header_key = "0011223344556677";

file_record sample_record() {
  file_record r{};
  std::strcpy(r.filecode, "FULL-1");
  return r;
}

// The size of the container of `content`, measured on an ordinary disk.
std::size_t container_size_of(const std::string& content) {
  temp_dir d;
  write_file(d.file("doc"), content);
  file_record r = sample_record();
  EXPECT_EQ(qvrapi_file_writetag(d.file("doc").c_str(), &r), QVR_WRAPPED);
  return fs::file_size(d.file("doc"));
}

TEST(FullDisk, TagWriterFailsWholeAndLeavesTheDocument) {
  scoped_env key("QVR_HEADER_KEY", header_key);
  // Whole pages, so that the container needs one page more than the document.
  const std::string content = vz::test::noise(50 * page, 5);
  const std::size_t container = container_size_of(content);
  const std::size_t temp_pages = (container + page - 1) / page;
  struct {
    const char* what;
    bool container;     // re-key a container instead of wrapping
    std::size_t leave;  // free bytes left for the call
  } cases[] = {
      {"wrap, no room for the temporary file", false, 0},
      {"wrap, room for the temporary file but not for the document to grow", false,
       temp_pages * page},
      {"re-key, no room for the temporary file", true, 0},
      {"re-key, room for half the temporary file", true, temp_pages / 2 * page},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    small_tmpfs disk(1 << 20);
    NEED_TMPFS(disk);
    const std::string doc = disk.file("doc");
    write_file(doc, content);
    file_record r = sample_record();
    if (c.container) {
      ASSERT_EQ(qvrapi_file_writetag(doc.c_str(), &r), QVR_WRAPPED);
    }
    const std::string before = read_file(doc);
    disk.fill(c.leave);

    EXPECT_EQ(qvrapi_file_writetag(doc.c_str(), &r), QVR_ERR_WRITE);
    EXPECT_TRUE(read_file(doc) == before) << "the document changed";
    EXPECT_EQ(disk.names(), std::set<std::string>{"doc"});  // no temporary file
    if (c.container) {
      file_record got{};
      EXPECT_EQ(qvrapi_file_readtag(doc.c_str(), &got), 0);
    }
  }
}

TEST(FullDisk, IdentityFileIsNeverHalfWritten) {
  small_tmpfs disk(256 * 1024);
  NEED_TMPFS(disk);
  scoped_env conf("CONF_DIR", disk.path().c_str());
  login_record l{};
  l.userid = 42;
  std::strcpy(l.username, "alice");
  ASSERT_EQ(qvrapi_generate_id(&l, "first"), 0);
  const std::string before = read_file(disk.file("id-alice"));
  disk.fill();

  // Replacing one, and writing a new one.
  EXPECT_EQ(qvrapi_generate_id(&l, "second"), QVR_ERR_GENERAL);
  EXPECT_TRUE(read_file(disk.file("id-alice")) == before) << "the identity file changed";
  std::strcpy(l.username, "bob");
  EXPECT_EQ(qvrapi_generate_id(&l, "third"), QVR_ERR_GENERAL);
  EXPECT_EQ(disk.names(), std::set<std::string>{"id-alice"});
}

TEST(FullDisk, UnpackReportsWhatItCouldNotRestore) {
  small_tmpfs disk(256 * 1024);
  NEED_TMPFS(disk);
  temp_dir elsewhere;
  login_record l{};
  std::strcpy(l.username, "alice");
  std::string package = elsewhere.file("pkg"), old_alice;
  {
    // The package comes from another machine's configuration directory.
    scoped_env conf("CONF_DIR", elsewhere.path().c_str());
    ASSERT_EQ(qvrapi_generate_id(&l, "from-package"), 0);
    ASSERT_EQ(qvrapi_pack_file("alice", package.c_str()), 0);
  }
  scoped_env conf("CONF_DIR", disk.path().c_str());
  ASSERT_EQ(qvrapi_generate_id(&l, "local"), 0);
  old_alice = read_file(disk.file("id-alice"));
  disk.fill();

  EXPECT_EQ(qvrapi_unpack_file(package.c_str()), QVR_ERR_GENERAL);
  EXPECT_TRUE(read_file(disk.file("id-alice")) == old_alice) << "the identity file changed";
  EXPECT_EQ(disk.names(), std::set<std::string>{"id-alice"});
}

TEST(FullDisk, ReportDownloadRemovesThePartAndKeepsTheServersCopy) {
  small_tmpfs disk(256 * 1024);
  NEED_TMPFS(disk);
  vz::test::channel_env env;
  const std::string piece = vz::test::noise(65536, 9);
  env.vsh.reply(1, vz::test::reply_text(std::string_view("/srv/reports/r1.csv")));
  env.vsh.reply(0, vz::test::reply_text(piece));  // every fetch: a full piece
  login_record l{};
  std::strcpy(l.auth_id, "a");
  std::strcpy(l.auth_code, "c");
  for (std::size_t leave : {std::size_t{0}, 3 * 65536 + page}) {
    SCOPED_TRACE("free bytes: " + std::to_string(leave));
    disk.fill(leave);
    const int calls_before = env.vsh.calls();
    EXPECT_EQ(qvrapi_download_report("server.example", "22", &l, "r1", disk.file("r1.csv").c_str()),
              QVR_ERR_GENERAL);
    EXPECT_EQ(disk.names(), std::set<std::string>{});  // no partial report
    for (int n = calls_before + 1; n <= env.vsh.calls(); ++n) {
      EXPECT_EQ(env.vsh.command(n).find("unlink"), std::string::npos)
          << "the server's copy was deleted: " << env.vsh.command(n);
    }
    fs::remove(disk.file(".filler"));
  }
}

}  // namespace
