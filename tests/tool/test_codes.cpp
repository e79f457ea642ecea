// The library's one table of result numbers (src/api/codes.inc) against
// everything that tells a reader what they mean: the header's per-export
// lists, the README's table, and qvr's words. Each is held to the table in
// both directions, so a number added, dropped or moved in one place shows.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "messages.hpp"

namespace qvr {
namespace {

struct table_export {
  bool remote = false;
  std::set<int> numbers;
  std::set<std::string> causes;
};

// The table as data: no library code, only its rows.
std::map<std::string, table_export> read_table() {
  std::map<std::string, table_export> t;
#define VZ_EXPORT(e, remote_) t[#e].remote = remote_;
#define VZ_CODE(e, cause, number) \
  t[#e].numbers.insert(number);   \
  EXPECT_TRUE(t[#e].causes.insert(#cause).second) << #e " " #cause " twice";
#include "api/codes.inc"
#undef VZ_EXPORT
#undef VZ_CODE
  return t;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<int> numbers_in(const std::string& text) {
  std::set<int> out;
  static const std::regex number(R"((^|[^0-9A-Za-z_])(-[0-9]+)( to (-[0-9]+))?)");
  for (std::sregex_iterator i(text.begin(), text.end(), number), end; i != end; ++i) {
    int from = std::stoi((*i)[2]);
    int to = (*i)[4].matched ? std::stoi((*i)[4]) : from;
    for (int n = std::max(from, to); n >= std::min(from, to); --n) out.insert(n);
  }
  return out;
}

// Which qvr words belong to which table entry (upload has none: qvr never
// calls it).
const std::map<std::string, op> op_of = {
    {"login", op::login},
    {"generate_id", op::generate_id},
    {"query_file", op::query_file},
    {"query_device", op::query_device},
    {"list_files", op::list_files},
    {"wipe_file", op::wipe_file},
    {"list_devices", op::list_devices},
    {"wipe_devices", op::wipe_devices},
    {"operation_thumbprint", op::thumbprint},
    {"set_config", op::set_config},
    {"get_config", op::get_config},
    {"download_report", op::report},
    {"pack_file", op::pack},
    {"unpack_file", op::unpack},
    {"file_identify", op::file_identify},
    {"device_identify", op::device_identify},
    {"file_readtag", op::readtag},
    {"file_writetag", op::writetag},
    {"open", op::open},
    {"open_to_file", op::open_to_file},
    {"unwrap", op::unwrap},
    {"scan", op::scan},
};

// The companion's functions in the table (qvrx_<name>); check_server and
// thumbprint_time have no qvr words of their own (qvr says usage errors).
const std::set<std::string> companion = {"open", "open_to_file", "unwrap",
                                         "scan", "check_server", "thumbprint_time"};

TEST(Codes, TheTableNamesTheNineteenExportsAndTheCompanionsFunctions) {
  auto table = read_table();
  EXPECT_EQ(table.size(), 19u + companion.size());
  for (const std::string& name : companion) EXPECT_EQ(table.count(name), 1u) << name;
  for (const auto& [name, o] : op_of) EXPECT_EQ(table.count(name), 1u) << name;
  EXPECT_EQ(table.count("upload"), 1u);
  EXPECT_TRUE(table.at("upload").numbers.empty());
  for (const auto& [name, e] : table) {
    for (int n : e.numbers) EXPECT_LT(n, 0) << name;
    // A cause without a row reads as the refused row's number: every export
    // that can fail needs one.
    if (!e.numbers.empty()) {
      EXPECT_EQ(e.causes.count("refused"), 1u) << name;
    }
  }
}

// Every number the table gives an export has words in qvr, and every number
// qvr has words for is one the table gives (a number the server sent, said
// as such, is the server's, not the library's).
TEST(Codes, QvrSaysExactlyTheTablesNumbers) {
  auto table = read_table();
  for (const auto& [name, o] : op_of) {
    SCOPED_TRACE(name);
    const std::set<int>& numbers = table.at(name).numbers;
    for (int n : numbers) {
      EXPECT_EQ(describe(o, n).find("undocumented"), std::string::npos) << n;
    }
    for (int n = -200; n < 0; ++n) {
      std::string text = describe(o, n);
      if (text.find("undocumented") != std::string::npos) continue;
      if (text == "the server answered " + std::to_string(n)) continue;
      EXPECT_EQ(numbers.count(n), 1u) << n << " has words in qvr that can never show: " << text;
    }
  }
}

// The header's list under each export (with the channel's codes where it
// says so) is the table's.
TEST(Codes, TheHeaderListsExactlyTheTablesNumbers) {
  const std::string header = read_text(VZ_SOURCE_DIR "/include/vizedururid.h");
  ASSERT_FALSE(header.empty());
  auto table = read_table();

  // The channel's codes: the list at the top of the header.
  auto ch_from = header.find("Codes of the remote command channel");
  auto ch_to = header.find("Once the reply's terminator", ch_from);
  ASSERT_NE(ch_from, std::string::npos);
  ASSERT_NE(ch_to, std::string::npos);
  std::set<int> channel;
  static const std::regex listed(R"(\n \*\s+(-[0-9]+(, -[0-9]+)*)\s)");
  auto listed_in = [](const std::string& block) {
    std::set<int> out;
    for (std::sregex_iterator i(block.begin(), block.end(), listed), end; i != end; ++i) {
      for (int n : numbers_in((*i)[1])) out.insert(n);
    }
    return out;
  };
  channel = listed_in(header.substr(ch_from, ch_to - ch_from));
  EXPECT_EQ(channel, (std::set<int>{-1, -2, -3, -4, -5, -11}));

  std::set<std::string> declared;
  static const std::regex decl(R"(QVR_CALL qvrapi_([a-z_]+)\()");
  for (std::sregex_iterator i(header.begin(), header.end(), decl), end; i != end; ++i) {
    const std::string name = (*i)[1];
    declared.insert(name);
    SCOPED_TRACE(name);
    ASSERT_EQ(table.count(name), 1u);
    const auto at = static_cast<std::size_t>(i->position());
    const auto open = header.rfind("/*", at);
    const std::string block = header.substr(open, at - open);
    std::set<int> documented = listed_in(block);
    if (block.find("channel codes") != std::string::npos) {
      EXPECT_TRUE(table.at(name).remote);
      documented.insert(channel.begin(), channel.end());
    } else {
      EXPECT_FALSE(table.at(name).remote);
    }
    EXPECT_EQ(documented, table.at(name).numbers);
  }
  EXPECT_EQ(declared.size(), 19u);
  for (const auto& [name, e] : table) {
    if (companion.count(name) == 0) {
      EXPECT_EQ(declared.count(name), 1u) << name;
    }
  }
}

// The companion's header lists, under each of its functions, exactly the
// table's numbers for it.
TEST(Codes, TheCompanionsHeaderListsExactlyTheTablesNumbers) {
  const std::string header = read_text(VZ_SOURCE_DIR "/include/vizedururid_ext.h");
  ASSERT_FALSE(header.empty());
  auto table = read_table();
  static const std::regex listed(R"(\n \*\s+(-[0-9]+(, -[0-9]+)*)\s)");
  static const std::regex decl(R"(QVR_CALL qvrx_([a-z_]+)\()");
  std::set<std::string> declared;
  for (std::sregex_iterator i(header.begin(), header.end(), decl), end; i != end; ++i) {
    const std::string name = (*i)[1];
    if (table.count(name) == 0) continue;  // strerror and the versions cannot fail
    declared.insert(name);
    SCOPED_TRACE(name);
    const auto at = static_cast<std::size_t>(i->position());
    const auto open = header.rfind("/*", at);
    const std::string block = header.substr(open, at - open);
    std::set<int> documented;
    for (std::sregex_iterator j(block.begin(), block.end(), listed), e; j != e; ++j) {
      for (int n : numbers_in((*j)[1])) documented.insert(n);
    }
    EXPECT_EQ(documented, table.at(name).numbers);
  }
  EXPECT_EQ(declared, companion);
}

// The README's table of exports, with its sentence on the channel's codes
// for the server exports, gives the table's numbers.
TEST(Codes, TheReadmeListsExactlyTheTablesNumbers) {
  const std::string readme = read_text(VZ_SOURCE_DIR "/README.md");
  ASSERT_FALSE(readme.empty());
  auto table = read_table();
  auto ch_from = readme.find("Every server export also returns the channel's codes:");
  ASSERT_NE(ch_from, std::string::npos);
  const std::set<int> channel =
      numbers_in(readme.substr(ch_from, readme.find(".", ch_from + 60) - ch_from));
  EXPECT_EQ(channel, (std::set<int>{-1, -2, -3, -4, -5, -11}));

  static const std::regex row(R"(\n\| `qvrapi_([a-z_]+)` \|[^\n]*\| ([^|\n]*) \|)");
  std::set<std::string> rows;
  for (std::sregex_iterator i(readme.begin(), readme.end(), row), end; i != end; ++i) {
    const std::string name = (*i)[1];
    SCOPED_TRACE(name);
    rows.insert(name);
    ASSERT_EQ(table.count(name), 1u);
    std::set<int> documented = numbers_in((*i)[2]);
    if (table.at(name).remote) documented.insert(channel.begin(), channel.end());
    EXPECT_EQ(documented, table.at(name).numbers);
  }
  EXPECT_EQ(rows.size(), 19u);
}

}  // namespace
}  // namespace qvr
