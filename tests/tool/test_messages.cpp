// Every result code the header documents has words of its own in the tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages.hpp"

namespace qvr {
namespace {

// The table pairs each op with the codes it must explain, and every pair goes through describe().
// Ops that talk to the server mostly share the channel list; report adds -22 and -77 to it, and
// the local ones name their own codes.
TEST(QvrMessages, EveryDocumentedCodeIsSaidInWords) {
  // Shared by the rows below, so a code added here is at once demanded of login, query_file,
  // wipe_file and the others that use the list.
  const std::vector<int> channel = {-1, -2, -3, -4, -5, -11};
  struct {
    op o;
    std::vector<int> codes;
  } documented[] = {
      {op::login, channel},
      {op::generate_id, {-1}},
      {op::query_file, channel},
      {op::query_device, channel},
      {op::list_files, channel},
      {op::wipe_file, channel},
      {op::list_devices, channel},
      {op::wipe_devices, channel},
      {op::thumbprint, channel},
      {op::set_config, channel},
      {op::get_config, channel},
      {op::report, {-1, -2, -3, -4, -5, -11, -22, -77}},
      {op::pack, {-1}},
      {op::unpack, {-1}},
      {op::file_identify, {-1, -8, -9, -20, -24}},
      {op::device_identify, {-1}},
      {op::readtag, {-1, -2, -8, -9, -20, -24}},
      {op::writetag, {-1, -8, -9, -20, -21, -22, -23, -24, -25}},
      {op::open, {-1, -2, -8, -9, -20, -24, -30, -31}},
      {op::open_to_file, {-1, -2, -8, -9, -20, -23, -24, -30}},
      {op::unwrap, {-1, -2, -8, -9, -20, -21, -23, -24, -25, -30}},
      {op::scan, {-1, -8, -9, -20, -24, -30}},
  };
  for (const auto& d : documented) {
    for (int code : d.codes) {
      std::string text = describe(d.o, code);
      EXPECT_EQ(text.find("undocumented"), std::string::npos)
          << "op " << static_cast<int>(d.o) << " code " << code;
      // An empty text would pass the search above, because it does not hold "undocumented" either;
      // the length rules that out.
      EXPECT_GT(text.size(), 10u);
    }
  }
  // The same number means different things in different exports.
  EXPECT_NE(describe(op::readtag, -2), describe(op::query_file, -2));
  EXPECT_NE(describe(op::login, -1), describe(op::pack, -1));
  EXPECT_NE(describe(op::writetag, -9), describe(op::readtag, -9));
  // Both ops list -21 above, yet the words have to differ, so describe() must choose by op as well
  // as by number.
  EXPECT_NE(describe(op::unwrap, -21), describe(op::writetag, -21));
  // A server number that is no channel code is the server's.
  EXPECT_EQ(describe(op::wipe_file, -6), "the server answered -6");
  // The same -6 that wipe_file passes on as the server's answer has no meaning for list_files, so
  // there it must fall through to the undocumented text.
  EXPECT_NE(describe(op::list_files, -6).find("undocumented"), std::string::npos);
}

}  // namespace
}  // namespace qvr
