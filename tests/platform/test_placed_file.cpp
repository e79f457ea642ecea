// Write beside, then rename: the old file or the complete new one, and no
// new file left behind either way.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/platform.hpp"
#include "support/fake_vsh.hpp"

namespace vz::test {
namespace {

// Lists one level only, as bare names in a set, so the checks don't depend on directory order and
// a leftover new file shows up as an extra name.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// ASSERT_EQ returns from this helper alone: after a failed write the calling test is marked failed
// but still runs on.
void put(const plat_placed_file& f, std::string_view text) {
  ASSERT_EQ(
      plat_write_all(f.file(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}),
      0);
}

TEST(PlacedFile, ReplacesThePathOnlyWhenCommitted) {
  temp_dir dir;
  const std::string path = dir.file("report.csv");
  write_file(path, "old");
  {
    // The inner block ends the object's life without a commit, so the checks after it see what the
    // destructor left.
    plat_placed_file f(path, plat_access::owner_write);
    ASSERT_TRUE(f.is_open());
    EXPECT_EQ(std::filesystem::path(f.temp_path()).parent_path(),
              std::filesystem::path(path).parent_path())
        << "beside the path, so the rename stays in one file system";
    put(f, "new, not committed");
    EXPECT_EQ(read_file(path), "old");
  }
  EXPECT_EQ(read_file(path), "old") << "dropped: the path as it was";
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"report.csv"});

  {
    plat_placed_file f(path, plat_access::owner_write);
    put(f, "new");
    EXPECT_EQ(f.commit(), 0);
    EXPECT_EQ(f.commit(), -1) << "once only";
  }
  EXPECT_EQ(read_file(path), "new");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"report.csv"});
}

TEST(PlacedFile, AFailedRenameLeavesNothingBehind) {
  temp_dir dir;
  // A folder with something in it cannot be replaced by a file.
  const std::string path = dir.file("taken");
  std::filesystem::create_directory(path);
  write_file(path + "/inside", "x");
  {
    plat_placed_file f(path, plat_access::owner_only);
    ASSERT_TRUE(f.is_open());
    put(f, "new");
    // Opening and writing worked, since the new file sits beside the folder; only the rename onto
    // it fails, which has its own result, distinct from -1.
    EXPECT_EQ(f.commit(), placed_not_renamed);
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"taken"});
  EXPECT_EQ(read_file(path + "/inside"), "x");

  // The parent folder doesn't exist, so no file can be created beside the path; commit then gives
  // -1, as a second commit does.
  plat_placed_file nowhere(dir.file("no/such/folder/file"), plat_access::owner_only);
  EXPECT_FALSE(nowhere.is_open());
  EXPECT_EQ(nowhere.commit(), -1);
}

}  // namespace
}  // namespace vz::test
