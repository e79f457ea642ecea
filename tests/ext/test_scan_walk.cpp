// The scan against a tree that someone changes under it: an entry swapped,
// at a known moment, for a link out of the folder or for another file or
// folder. Whatever the swap, nothing outside the folder is read, and the
// swapped entry is reported as replaced.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "container/format.hpp"
#include "ext/scan_seam.hpp"
#include "support/fake_vsh.hpp"
#include "support/temp_dir.hpp"
#include "vizedururid_ext.h"

namespace {

namespace fs = std::filesystem;
using vz::test::noise;
using vz::test::temp_dir;
using vz::test::write_file;

std::string ident_of(const std::string& path) {
  char ident[QVR_IDENT_SIZE] = {};
  EXPECT_EQ(qvrapi_file_identify(path.c_str(), ident), 0) << path;
  return ident;
}

struct report {
  int status;
  std::string ident;
};

// What the scan reported, in the order it did; the first report runs `act`.
struct recorder {
  std::vector<std::string> order;
  std::map<std::string, report> items;
  std::function<void()> act;
  static int QVR_CALL add(void* self, const qvrx_scan_item* item) {
    auto* r = static_cast<recorder*>(self);
    r->order.push_back(item->path);
    r->items[item->path] = {item->status, item->ident};
    if (r->order.size() == 1 && r->act) r->act();
    return 0;
  }
};

// When the swap is made: once the walk is done, while the first file's
// result is being handed over (the walk has noted the target, nothing has
// opened it); or right after the top folder was listed, before any folder
// under it is.
enum class moment { examining, listing };

// What the target is swapped for.
enum class swap { file_for_link, file_for_other_file, folder_for_link, folder_for_other_folder };

struct swap_case {
  const char* name;
  moment when;
  swap what;
  const char* reported;  // the path under the top folder reported as replaced
};

void PrintTo(const swap_case& c, std::ostream* os) { *os << c.name; }

class ScanWalk : public ::testing::TestWithParam<swap_case> {
 protected:
  void SetUp() override {
    vz::crypt_ready_set_for_test("0011223344556677");
    root_ = dir_.file("tree");
    fs::create_directories(root_);
    // Outside the folder: what a swap would lead the scan to.
    fs::create_directories(outside_.file("folder"));
    fs::create_directories(outside_.file("moved"));
    write_file(outside_.file("secret"), noise(3000, 10));
    write_file(outside_.file("folder/x"), noise(3000, 11));
    write_file(outside_.file("moved/x"), noise(3000, 12));
    for (const char* f : {"secret", "folder/x", "moved/x"}) {
      outside_idents_.push_back(ident_of(outside_.file(f)));
    }
    // Inside: the file reported first (the top folder's files come first,
    // the last name first), and the targets.
    write_file(root_ + "/zz-first", noise(2000, 1));
    write_file(root_ + "/f", noise(2000, 2));
    fs::create_directories(root_ + "/d");
    write_file(root_ + "/d/x", noise(2000, 3));
  }

  void make_swap(swap what) {
    switch (what) {
      case swap::file_for_link:
        fs::remove(root_ + "/f");
        fs::create_symlink(outside_.file("secret"), root_ + "/f");
        break;
      case swap::file_for_other_file:
        // A hard link of the outside file put over the entry: no link to
        // see, only another file.
        fs::create_hard_link(outside_.file("secret"), root_ + "/f.new");
        fs::rename(root_ + "/f.new", root_ + "/f");
        break;
      case swap::folder_for_link:
        fs::rename(root_ + "/d", outside_.file("was-d"));
        fs::create_directory_symlink(outside_.file("folder"), root_ + "/d");
        break;
      case swap::folder_for_other_folder:
        fs::rename(root_ + "/d", outside_.file("was-d"));
        fs::rename(outside_.file("moved"), root_ + "/d");
        break;
    }
    swapped_ = true;
  }

  temp_dir dir_;
  temp_dir outside_;
  std::string root_;
  std::vector<std::string> outside_idents_;
  bool swapped_ = false;
};

TEST_P(ScanWalk, ASwappedEntryIsReportedAndNothingOutsideIsRead) {
  const swap_case& c = GetParam();
  const std::string first_ident = ident_of(root_ + "/zz-first");
  recorder log;
  if (c.when == moment::examining) {
    log.act = [&] { make_swap(c.what); };
  } else {
    vz::scan_seam_after_listing([&](const std::string& folder) {
      if (folder == root_) make_swap(c.what);
    });
  }
  // One thread: results come in the walk's order, each file examined only
  // after the one before it was reported.
  const int n = qvrx_scan(root_.c_str(), 1, &recorder::add, &log);
  vz::scan_seam_after_listing(nullptr);
  ASSERT_TRUE(swapped_);

  // zz-first, f and d/x, or d in its place when d was refused as a whole.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(log.items.size(), 3u);
  ASSERT_FALSE(log.order.empty());
  EXPECT_EQ(log.order.front(), root_ + "/zz-first");
  EXPECT_EQ(log.items[root_ + "/zz-first"].status, 0);
  EXPECT_EQ(log.items[root_ + "/zz-first"].ident, first_ident);

  for (const auto& [path, item] : log.items) {
    for (const std::string& outside : outside_idents_) {
      EXPECT_NE(item.ident, outside) << path << " was read outside the folder";
    }
  }
  const std::string target = root_ + "/" + c.reported;
  ASSERT_EQ(log.items.count(target), 1u) << target;
  EXPECT_EQ(log.items[target].status, QVR_ERR_CHANGED) << target;
  EXPECT_EQ(log.items[target].ident, "");
}

// At listing time a swapped folder is refused as a whole (nothing under it
// is listed); after the walk its file is, when it is opened. A file is
// checked when it is opened, whichever moment it was swapped at.
const swap_case cases[] = {
    {"FileForLinkAfterTheWalk", moment::examining, swap::file_for_link, "f"},
    {"FileForOtherFileAfterTheWalk", moment::examining, swap::file_for_other_file, "f"},
    {"FolderForLinkAfterTheWalk", moment::examining, swap::folder_for_link, "d/x"},
    {"FolderForOtherFolderAfterTheWalk", moment::examining, swap::folder_for_other_folder, "d/x"},
    {"FileForLinkWhileWalking", moment::listing, swap::file_for_link, "f"},
    {"FileForOtherFileWhileWalking", moment::listing, swap::file_for_other_file, "f"},
    {"FolderForLinkWhileWalking", moment::listing, swap::folder_for_link, "d"},
    {"FolderForOtherFolderWhileWalking", moment::listing, swap::folder_for_other_folder, "d"},
};

INSTANTIATE_TEST_SUITE_P(Swaps, ScanWalk, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
