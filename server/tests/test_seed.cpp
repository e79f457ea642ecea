// Seed files: defaults, and refusal of the whole file for any bad field.
#include <gtest/gtest.h>

#include "core/password.hpp"
#include "core/seed.hpp"
#include "tests/support.hpp"

namespace zkq::test {
namespace {

// Runs the JSON seed loader against each backend that test_backends() lists, with a new store in a
// temporary folder for each test. One test loads a small good seed and reads back what the loader
// filled in. The other feeds bad seeds one after another into the same store, and compares
// contents() before and after each, so that even a partly loaded seed shows.
class Seed : public testing::TestWithParam<backend> {
 protected:
  // Everything a seed can add, as text.
  std::string contents() {
    // Users are looked up by these three names only, so a row that could add another user needs
    // its name in the list. Names and numbers are compared, not passwords or values.
    std::string out;
    transaction t(*s_, txn_mode::read);
    for (const char* n : {"ann", "bea", "cid"}) {
      if (auto u = s_->find_user(n))
        out += "user " + u->name + " " + std::to_string(u->userid) + "\n";
    }
    for (const auto& d : s_->devices()) out += "device " + d.devname + "\n";
    s_->for_each_document([&](const document& d) { out += "document " + d.path + "\n"; });
    for (const auto& c : s_->config()) out += "config " + c.name + "\n";
    t.commit();
    return out;
  }

  // Must stay above s_: members are built in this order and destroyed in reverse, so the folder is
  // there before the store and outlives it.
  temp_dir dir_;
  std::unique_ptr<store> s_ = GetParam().create(dir_.path());
};

TEST_P(Seed, LoadsEverythingWithDefaults) {
  auto n = load_seed(*s_, R"({
    "users": [{"name": "ann", "password": "pw", "userid": 40}, {"name": "bea"}],
    "devices": [{"devname": "d1"}],
    "documents": [{"path": "/x/y.txt"}],
    "config": [{"name": "k"}]})");
  EXPECT_EQ(n.users, 2u);
  EXPECT_EQ(n.devices, 1u);
  EXPECT_EQ(n.documents, 1u);
  EXPECT_EQ(n.config, 1u);
  transaction t(*s_, txn_mode::read);
  auto ann = s_->find_user("ann");
  auto bea = s_->find_user("bea");
  ASSERT_TRUE(ann && bea);
  EXPECT_EQ(ann->userid, 40);
  EXPECT_EQ(bea->userid, 41);  // the next free number
  EXPECT_TRUE(verify_password("pw", ann->password_hash));
  EXPECT_EQ(ann->password_hash.find("pw$"), std::string::npos);
  EXPECT_FALSE(verify_password("", bea->password_hash));  // no password: no login
  auto dev = s_->find_device("d1");
  EXPECT_EQ(dev->dev_value, 0);
  EXPECT_EQ(dev->wipe_state, wipe_none);
  // The seed gave only the path "/x/y.txt"; finding the document under "/x" shows that its
  // directory was derived from the path.
  auto docs = s_->documents_in("/x");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].filecode, "");
  EXPECT_EQ(docs[0].filesize, 0u);
  EXPECT_TRUE(docs[0].data1.empty());
  EXPECT_EQ(s_->config().at(0).value, "");
  t.commit();
}

// Numbers are tried just outside their range: copyno 2147483648 is one more than a signed 32-bit
// number holds, and filesize -1 is one below zero.
TEST_P(Seed, ABadFieldRefusesTheWholeSeed) {
  // Takes number 3, so the row giving ann userid 3 collides with a stored user, not with another
  // entry of its own seed.
  load_seed(*s_, R"({"users": [{"name": "cid", "userid": 3}]})");
  const std::string before = contents();
  struct row {
    const char* json;
    const char* names;  // what the message must name
  };
  // Each seed starts with good entries, which must not be loaded either.
  const row rows[] = {
      {R"({"users": [{"name": "ann"}], "devices": [{"devname": "d", "dev_value": "5"}]})",
       "devices[0].dev_value"},
      {R"({"devices": [{"devname": "d"}], "documents": [{"path": "/a", "copyno": 2147483648}]})",
       "documents[0].copyno"},
      {R"({"documents": [{"path": "/a"}, {"path": "/b", "filesize": -1}]})",
       "documents[1].filesize"},
      {R"({"documents": [{"path": "/a", "data1_hex": "abc"}]})", "documents[0].data1_hex"},
      {R"({"documents": [{"path": "/a", "data2_hex": "zz"}]})", "documents[0].data2_hex"},
      {R"({"documents": [{"path": "/a", "ident": "0123456789012345678901234567890123456789"}]})",
       "documents[0].ident"},
      {R"({"documents": [{"path": "/a", "filecode": "it's"}]})", "documents[0].filecode"},
      {R"({"documents": [{"path": "/a\nb"}]})", "documents[0].path"},
      {R"({"documents": [{"device": "d"}]})", "documents[0].path"},
      {R"({"documents": [{"path": "/a", "colour": "red"}]})", "documents[0].colour"},
      {R"({"users": [{"name": "ann"}, {"name": "ann"}]})", "users[1].name"},
      {R"({"users": [{"name": "ann", "userid": 3}]})", "users[0].userid"},
      {R"({"users": [{"name": "ann", "userid": 0}]})", "users[0].userid"},
      {R"({"users": [{"name": "ann bea"}]})", "users[0]"},
      {R"({"users": [{"name": ""}]})", "users[0].name"},
      {R"({"users": [{"name": "ann", "password": 5}]})", "users[0].password"},
      {R"({"devices": [{"devname": "d"}, {"devname": "d"}]})", "devices[1].devname"},
      {R"({"config": [{"name": "k", "value": "a'b"}]})", "config[0].value"},
      {R"({"config": [{"name": "0123456789012345678901234567890123"}]})", "config[0].name"},
      {R"({"users": {"name": "ann"}})", "users"},
      {R"({"user": []})", "seed.user"},
      {R"([1, 2])", "JSON object"},
      {R"({"users": [)", "JSON"},
  };
  // The rows share one store and one snapshot, so an entry leaked by one row fails the rows after
  // it too.
  for (const auto& r : rows) {
    try {
      load_seed(*s_, r.json);
      ADD_FAILURE() << "loaded: " << r.json;
    } catch (const seed_error& e) {
      // Indexes count from 0: of two users named ann, the message must name the second,
      // users[1].name. Another type of exception is not caught here and fails the test.
      EXPECT_NE(std::string(e.what()).find(r.names), std::string::npos)
          << e.what() << " does not name " << r.names;
    }
    EXPECT_EQ(contents(), before) << r.json;
  }
}

// Makes one test of each TEST_P above for each backend; a backend left out of test_backends() is
// not tested here.
INSTANTIATE_TEST_SUITE_P(Stores, Seed, testing::ValuesIn(test_backends()), backend_name);

}  // namespace
}  // namespace zkq::test
