// The store interface's rules, on every backend.
#include <gtest/gtest.h>

#include "tests/support.hpp"

namespace zkq::test {
namespace {

class Store : public testing::TestWithParam<backend> {
 protected:
  scratch_dir dir_;
  std::unique_ptr<store> s_ = GetParam().create(dir_.path());
};

TEST_P(Store, UncommittedTransactionsChangeNothing) {
  {
    transaction t(*s_, txn_mode::write);
    s_->add_user({1, "ann", "h"});
    s_->put_config("k", "v");
    s_->add_journal({0, 1, 5, "", "", 0, "", 0, "t"});
  }  // no commit
  {
    transaction t(*s_, txn_mode::read);
    EXPECT_FALSE(s_->find_user("ann"));
    EXPECT_TRUE(s_->config().empty());
    int rows = 0;
    s_->for_each_journal([&](const journal_entry&) { ++rows; });
    EXPECT_EQ(rows, 0);
    t.commit();
  }
  // A transaction ended by an exception rolls back as well.
  try {
    transaction t(*s_, txn_mode::write);
    s_->add_user({1, "ann", "h"});
    s_->add_user({2, "ann", "h"});
    t.commit();
  } catch (const conflict_error&) {
  }
  transaction t(*s_, txn_mode::read);
  EXPECT_FALSE(s_->find_user("ann"));
  t.commit();
}

TEST_P(Store, NamesAndNumbersAreUnique) {
  transaction t(*s_, txn_mode::write);
  s_->add_user({1, "ann", "h"});
  EXPECT_EQ(s_->next_userid(), 2);
  EXPECT_THROW(s_->add_user({2, "ann", "h"}), conflict_error);
  EXPECT_THROW(s_->add_user({1, "bea", "h"}), conflict_error);
  s_->add_device({"d", 1, 0, 0});
  EXPECT_THROW(s_->add_device({"d", 2, 0, 0}), conflict_error);
  t.commit();
}

TEST_P(Store, BytesComeBackAsGiven) {
  const std::string odd = std::string("a\tb \xe9\xff;'--", 11);
  document d;
  d.path = "/x/" + odd;
  d.directory = directory_of(d.path);
  d.ident = odd;
  d.filesize = 4294967295u;
  d.copyno = INT32_MIN;
  d.data1 = {0, 1, 0, 255};
  d.data2 = std::vector<std::uint8_t>(616, 0);
  transaction t(*s_, txn_mode::write);
  s_->add_document(d);
  auto got = s_->document_with_ident(odd);
  t.commit();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, d.path);
  EXPECT_EQ(got->directory, "/x");
  EXPECT_EQ(got->filesize, d.filesize);
  EXPECT_EQ(got->copyno, d.copyno);
  EXPECT_EQ(got->data1, d.data1);
  EXPECT_EQ(got->data2, d.data2);
}

TEST_P(Store, ListsAreOrderedAndSelective) {
  transaction t(*s_, txn_mode::write);
  for (const char* p : {"/d/b", "/d/a", "/d/sub/c", "/e/a"}) {
    document d;
    d.path = p;
    d.directory = directory_of(p);
    d.device = p[1] == 'd' ? "dev" : "other";
    d.ident = "same";
    s_->add_document(d);
  }
  std::vector<std::string> in_d, on_dev;
  for (const auto& d : s_->documents_in("/d")) in_d.push_back(d.path);
  for (const auto& d : s_->documents_on("dev")) on_dev.push_back(d.path);
  EXPECT_EQ(in_d, (std::vector<std::string>{"/d/a", "/d/b"}));
  EXPECT_EQ(on_dev, (std::vector<std::string>{"/d/a", "/d/b", "/d/sub/c"}));
  EXPECT_EQ(s_->document_with_ident("same")->path, "/d/b");  // the first registered
  t.commit();
}

TEST_P(Store, ExpiredSessionsArePurged) {
  transaction t(*s_, txn_mode::write);
  s_->add_session({"k1", 1, "ann", "", 100});
  s_->add_session({"k2", 1, "ann", "", 101});
  s_->purge_sessions(100);
  EXPECT_FALSE(s_->find_session("k1"));
  EXPECT_TRUE(s_->find_session("k2"));
  t.commit();
}

TEST_P(Store, Reports) {
  report_store& r = s_->reports();
  std::string a = r.create("journal", "0123456789");
  std::string b = r.create("journal", "x");
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("journal-") && a.ends_with(".csv")) << a;
  auto piece = r.read(a, 3, 4);
  ASSERT_TRUE(piece);
  EXPECT_EQ(std::string(piece->begin(), piece->end()), "3456");
  EXPECT_TRUE(r.read(a, 10, 4)->empty());
  EXPECT_EQ(r.read(a, 8, 100)->size(), 2u);
  EXPECT_TRUE(r.remove(a));
  EXPECT_FALSE(r.remove(a));
  EXPECT_FALSE(r.read(a, 0, 1));
  for (const char* name : {"", ".", "..", "../x", "a/b", ".hidden", "nosuch.csv"}) {
    EXPECT_FALSE(r.read(name, 0, 1)) << name;
    EXPECT_FALSE(r.remove(name)) << name;
  }
  EXPECT_TRUE(r.read(b, 0, 1));
}

TEST_P(Store, SecondConnectionSeesCommittedChanges) {
  auto other = GetParam().open(dir_.path());
  {
    transaction t(*s_, txn_mode::write);
    s_->put_config("k", "v");
    t.commit();
  }
  transaction t(*other, txn_mode::read);
  ASSERT_EQ(other->config().size(), 1u);
  EXPECT_EQ(other->config()[0].value, "v");
  t.commit();
}

INSTANTIATE_TEST_SUITE_P(Stores, Store, testing::ValuesIn(test_backends()), backend_name);

TEST(Paths, DirectoryOf) {
  EXPECT_EQ(directory_of("/a/b/c.txt"), "/a/b");
  EXPECT_EQ(directory_of("/a/b//c.txt"), "/a/b");
  EXPECT_EQ(directory_of("C:\\a\\c.txt"), "C:\\a");
  EXPECT_EQ(directory_of("/c.txt"), "");
  EXPECT_EQ(directory_of("c.txt"), "");
  EXPECT_EQ(directory_key("/a/b/"), "/a/b");
  EXPECT_EQ(directory_key("/"), "");
}

}  // namespace
}  // namespace zkq::test
