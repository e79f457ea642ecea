// The store interface's rules, on every backend.
#include <gtest/gtest.h>

#include "tests/support.hpp"

namespace zkq::test {
namespace {

// Holds every backend to the same rules, so that code using the store interface need not know
// which one it has. Each test gets an empty store in its own temporary folder and works through a
// transaction, which keeps its changes only if commit() is reached; the report tests call the
// report store directly. Times and bounds are passed in as plain numbers, so no test waits for a
// clock. The last test needs no store and checks the path helpers alone.
class Store : public testing::TestWithParam<backend> {
 protected:
  temp_dir dir_;
  std::unique_ptr<store> s_ = GetParam().create(dir_.path());
};

TEST_P(Store, UncommittedTransactionsChangeNothing) {
  {
    // The block ends this transaction before the next one begins on the same store.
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
    // The name is taken, so this throws and commit() is never reached; the first ann, added
    // without error, must go as well.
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
  // The transaction goes on after each conflict and still commits. PostgreSQL by itself refuses
  // further statements after an error until a rollback, so a backend has to contain the failed
  // insert.
  EXPECT_THROW(s_->add_user({2, "ann", "h"}), conflict_error);
  EXPECT_THROW(s_->add_user({1, "bea", "h"}), conflict_error);
  s_->add_device({"d", 1, 0, 0});
  EXPECT_THROW(s_->add_device({"d", 2, 0, 0}), conflict_error);
  t.commit();
}

TEST_P(Store, BytesComeBackAsGiven) {
  // The literal has 10 characters; the length 11 takes in its closing zero byte. With that and
  // bytes that are not UTF-8, storing it as ordinary text would fail or change it.
  const std::string odd = std::string("a\tb \xe9\xff;'--", 11);
  document d;
  d.path = "/x/" + odd;
  d.directory = directory_of(d.path);
  d.ident = odd;
  // The largest unsigned 32-bit number, and below it the smallest signed one: a column or
  // conversion that is too narrow or of the wrong sign shows here.
  d.filesize = 4294967295u;
  d.copyno = INT32_MIN;
  d.data1 = {0, 1, 0, 255};
  d.data2 = std::vector<std::uint8_t>(616, 0);
  transaction t(*s_, txn_mode::write);
  s_->add_document(d);
  // Searching by the odd bytes checks them as a query value too, not only as stored data.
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
  // "/d/b" goes in before "/d/a", so path order and order of registration differ: the lists must
  // give a first, the search by ident b.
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
  // "/d/sub/c" is missing because only documents directly in the folder count; the list by device
  // below does include it.
  EXPECT_EQ(in_d, (std::vector<std::string>{"/d/a", "/d/b"}));
  EXPECT_EQ(on_dev, (std::vector<std::string>{"/d/a", "/d/b", "/d/sub/c"}));
  EXPECT_EQ(s_->document_with_ident("same")->path, "/d/b");  // the first registered
  t.commit();
}

TEST_P(Store, ExpiredSessionsArePurged) {
  transaction t(*s_, txn_mode::write);
  s_->add_session({"k1", 1, "ann", "", 100});
  s_->add_session({"k2", 1, "ann", "", 101});
  // The limit is inclusive: a session that expires at 100 is gone at 100, one that expires at 101
  // stays.
  s_->purge_sessions(100);
  EXPECT_FALSE(s_->find_session("k1"));
  EXPECT_TRUE(s_->find_session("k2"));
  t.commit();
}

TEST_P(Store, UsersAndTheirSessions) {
  transaction t(*s_, txn_mode::write);
  s_->add_user({3, "cid", "h3"});
  s_->add_user({1, "ann", "h1"});
  s_->add_user({2, "bea", "h2"});
  s_->add_session({"k1", 1, "ann", "192.0.2.1", 300});
  s_->add_session({"k2", 1, "ann", "192.0.2.2", 200});
  s_->add_session({"k3", 2, "bea", "", 100});
  s_->add_session({"k4", 3, "cid", "", 100});

  std::vector<std::string> names;
  for (const auto& u : s_->users()) names.push_back(std::to_string(u.userid) + u.name);
  EXPECT_EQ(names, (std::vector<std::string>{"1ann", "2bea", "3cid"}));
  std::vector<std::string> keys;
  for (const auto& x : s_->sessions()) keys.push_back(x.key + x.clientip);
  // Sessions are grouped by user, and within a user the soonest to expire comes first: k2 (200)
  // before k1 (300). k3 and k4 expire at 100, yet come later.
  EXPECT_EQ(keys, (std::vector<std::string>{"k2192.0.2.2", "k1192.0.2.1", "k3", "k4"}));

  EXPECT_TRUE(s_->set_password_hash("bea", "new"));
  EXPECT_FALSE(s_->set_password_hash("nobody", "new"));
  EXPECT_EQ(s_->find_user("bea")->password_hash, "new");

  EXPECT_EQ(s_->end_sessions("ann"), 2);
  EXPECT_EQ(s_->end_sessions("ann"), 0);
  EXPECT_TRUE(s_->find_session("k3"));

  // The highest number removed is never given again, not even by hand.
  EXPECT_TRUE(s_->remove_user("cid"));
  EXPECT_FALSE(s_->remove_user("cid"));
  // Removing the user ended this session; nothing here ended it separately.
  EXPECT_FALSE(s_->find_session("k4"));
  EXPECT_FALSE(s_->find_user("cid"));
  // The highest number still in use is 2, but 3 was given to cid, so the next is 4. The name
  // itself may be used again.
  EXPECT_EQ(s_->next_userid(), 4);
  EXPECT_THROW(s_->add_user({3, "dan", "h"}), conflict_error);
  s_->add_user({4, "cid", "h"});
  // No name means the sessions of all users; only k3 is left by now.
  EXPECT_EQ(s_->end_sessions(std::nullopt), 1);
  EXPECT_TRUE(s_->sessions().empty());
  t.commit();
}

TEST_P(Store, LoginCountersPerNameAndAddress) {
  transaction t(*s_, txn_mode::write);
  // A pair never stored reads as zero failures, not as an error.
  EXPECT_EQ(s_->find_login_attempts("ann", "a").failures, 0);
  s_->set_login_attempts("ann", "a", {4, 1000});
  s_->set_login_attempts("ann", "b", {1, 5000});
  s_->set_login_attempts("nobody", "a", {2, 3000});
  EXPECT_EQ(s_->find_login_attempts("ann", "a").next_try_ms, 1000);
  EXPECT_EQ(s_->find_login_attempts("ann", "b").failures, 1);
  s_->set_login_attempts("ann", "b", {});  // a good login
  EXPECT_EQ(s_->find_login_attempts("ann", "b").failures, 0);
  // Drops entries whose next try lies before 3000: ann's at 1000 goes, the one at exactly 3000
  // stays. purge_sessions() treats its limit the other way.
  s_->forget_login_attempts(3000);
  EXPECT_EQ(s_->find_login_attempts("ann", "a").failures, 0);
  EXPECT_EQ(s_->find_login_attempts("nobody", "a").failures, 2);
  t.commit();
}

TEST_P(Store, Reports) {
  report_store& r = s_->reports();
  std::string a = r.create("journal", 7, 1000, 20, "0123456789").value();
  std::string b = r.create("journal", 7, 1000, 20, "x").value();
  // Kind, user and time are the same, so only the unique part of the name keeps the two reports
  // apart.
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with("journal-7-") && a.ends_with(".csv")) << a;
  EXPECT_EQ(report_name_owner(a), 7);
  auto piece = r.read(a, 3, 4);
  ASSERT_TRUE(piece);
  EXPECT_EQ(std::string(piece->begin(), piece->end()), "3456");
  // Reading at the end gives an empty piece, while a missing report gives no value at all; a
  // reader can tell the two apart.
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
  // The kind becomes part of the file name, so one with a path in it or a capital letter is
  // refused.
  EXPECT_THROW(r.create("../x", 7, 1000, 20, "y"), store_error);
  EXPECT_THROW(r.create("Journal", 7, 1000, 20, "y"), store_error);
}

TEST_P(Store, ReportNamesHaveOneForm) {
  const std::string unique(20, 'a');
  EXPECT_EQ(report_name_owner("journal-7-" + unique + ".csv"), 7);
  // The first dash separates and the second is the minus sign, so the owner is -3.
  EXPECT_EQ(report_name_owner("devices--3-" + unique + ".csv"), -3);
  const std::string others[] = {
      "README",
      "journal-7-" + unique,
      "journal-7-" + unique + ".csv.part",
      "." + std::string("journal-7-") + unique + ".csv",
      "journal-07-" + unique + ".csv",
      "journal-+7-" + unique + ".csv",
      "journal--" + unique + ".csv",
      "journal-7-" + std::string(19, 'a') + ".csv",
      "journal-7-" + std::string(21, 'a') + ".csv",
      "journal-7-" + std::string(20, 'A') + ".csv",
      "Journal-7-" + unique + ".csv",
      "-7-" + unique + ".csv",
      "journal-99999999999-" + unique + ".csv",
      "a/journal-7-" + unique + ".csv",
  };
  // Among these, "07" and "+7" are refused because a number has one spelling only, and 99999999999
  // because it does not fit in 32 bits.
  for (const auto& name : others) {
    EXPECT_FALSE(report_name_owner(name)) << name;
    EXPECT_FALSE(s_->reports().read(name, 0, 1)) << name;
    EXPECT_FALSE(s_->reports().remove(name)) << name;
  }
  EXPECT_EQ(report_name_owner(new_report_name("documents", 12)), 12);
}

TEST_P(Store, ReportsExpireAndAreBoundedPerUser) {
  report_store& r = s_->reports();
  auto a1 = r.create("journal", 1, 1000, 2, "a1");
  auto a2 = r.create("devices", 1, 1000, 2, "a2");
  ASSERT_TRUE(a1 && a2);
  // A full quota gives an empty result, not an exception.
  EXPECT_FALSE(r.create("journal", 1, 1000, 2, "a3"));  // user 1 holds two already
  auto b1 = r.create("journal", 2, 1500, 2, "b1");      // the bound is per user
  ASSERT_TRUE(b1);
  EXPECT_TRUE(r.remove(*a1));  // a delivered report frees its place
  auto a3 = r.create("journal", 1, 2000, 2, "a3");
  ASSERT_TRUE(a3);

  EXPECT_EQ(r.prune(1000), 0u);  // made at 1000: not before the cutoff
  EXPECT_EQ(r.prune(1501), 2u);  // a2 and b1
  EXPECT_FALSE(r.read(*a2, 0, 1));
  EXPECT_FALSE(r.read(*b1, 0, 1));
  EXPECT_TRUE(r.read(*a3, 0, 1));
  // After the prune user 1 holds only a3, so a second report fits under the bound of 2.
  EXPECT_TRUE(r.create("journal", 1, 2000, 2, "a4"));
  EXPECT_FALSE(r.create("journal", 3, 2000, 0, "none"));  // a bound of 0 allows none
}

TEST_P(Store, SecondConnectionSeesCommittedChanges) {
  // Opened before the write, so it must see a change committed after it connected.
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
  // All the slashes before the file name go, so both spellings give the same directory.
  EXPECT_EQ(directory_of("/a/b//c.txt"), "/a/b");
  EXPECT_EQ(directory_of("C:\\a\\c.txt"), "C:\\a");
  EXPECT_EQ(directory_of("/c.txt"), "");
  EXPECT_EQ(directory_of("c.txt"), "");
  // Brings a folder as typed to the form directory_of() returns, so the two can be compared; the
  // root becomes "" in both.
  EXPECT_EQ(directory_key("/a/b/"), "/a/b");
  EXPECT_EQ(directory_key("/"), "");
}

}  // namespace
}  // namespace zkq::test
