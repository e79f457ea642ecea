// Record queries and wipe commands, through the fake SSH client.
#ifdef _WIN32
#include <windows.h>
#endif
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "api_server/server_test.hpp"

namespace vz::test {
namespace {

// Bytes that a call has not written keep this value, which is how the tests show that a failed
// call left the caller's buffer alone. The wrong-size replies consist of the letter x, so their
// bytes cannot be mistaken for it.
constexpr unsigned char sentinel = 0xEE;

// One block of bytes serves as an array of file, device or config records in turn. The members are
// public because free functions and lambdas reach them through a queries&.
class queries : public server_test {
 public:
  // Room for 8 records of any kind, filled with a sentinel byte.
  std::vector<unsigned char> buf = std::vector<unsigned char>(8 * sizeof(file_record), sentinel);
  file_record* files() { return reinterpret_cast<file_record*>(buf.data()); }
  device_record* devices() { return reinterpret_cast<device_record*>(buf.data()); }
  config_item* items() { return reinterpret_cast<config_item*>(buf.data()); }
  bool untouched_from(std::size_t byte) const {
    for (std::size_t i = byte; i < buf.size(); ++i) {
      if (buf[i] != sentinel) return false;
    }
    return true;
  }
};

// Checks a copied file_record against wire record k: the three integers in
// host order, every other byte as sent.
void expect_host_file_record(const file_record& got, int k) {
  // The wire bytes are compared around the integers: 0 to 19 and 28 to 1195 must match, which
  // leaves 20 to 27 and 1196 to 1199 for the three converted fields of the 1200-byte record.
  std::string wire = wire_file_record(k);
  // 0x01020300 + k reads differently in the other byte order, so a missing conversion cannot pass,
  // and the top bit of the 0x80000000 value checks the sign.
  EXPECT_EQ(got.copyno, static_cast<std::int32_t>(0x01020300 + k));
  EXPECT_EQ(got.filesize, 0x00001000u + k);
  EXPECT_EQ(got.aux_value, static_cast<std::int32_t>(0x80000000u + k));
  std::string raw = bytes_of(&got, sizeof got);
  EXPECT_EQ(raw.substr(0, 20), wire.substr(0, 20));
  EXPECT_EQ(raw.substr(28, 1168), wire.substr(28, 1168));
}

// ---- Exact command text ---------------------------------------------------

struct command_case {
  const char* name;
  std::string expected;
  std::function<int(queries&)> call;
};

TEST_F(queries, SendsTheCommandTextByteForByte) {
  // The texts also fix what is quoted: the listed path is, the wiped path is not. query_device
  // takes no login and so sends no tokens in front.
  std::vector<command_case> cases = {
      {"list_files", "AID7 CODE9 query localfile \"/docs/a b\"",
       [](queries& t) {
         return qvrapi_list_files(host, port, &t.login, "/docs/a b", t.files(), 8);
       }},
      {"query_file", "AID7 CODE9 query filewithident F0000102030405060708090a0b0c0d0e0f1a",
       [](queries& t) {
         return qvrapi_query_file(host, port, &t.login, "F0000102030405060708090a0b0c0d0e0f1a",
                                  t.files());
       }},
      {"query_device", "query device D0abc",
       [](queries&) {
         file_record* list = nullptr;
         return qvrapi_query_device(host, port, "D0abc", &list);
       }},
      {"list_devices", "AID7 CODE9 query localdev",
       [](queries& t) { return qvrapi_list_devices(host, port, &t.login, t.devices(), 8); }},
      {"wipe_file", "AID7 CODE9 cmd wipe file /docs/old.txt",
       [](queries& t) { return qvrapi_wipe_file(host, port, &t.login, "/docs/old.txt"); }},
  };
  // Action 1, 2 or 3 picks verbs[action - 1]. The verb ends in a space and each device starts with
  // one, so two spaces stand before the first device, usbA:5, and one before the second.
  const char* verbs[] = {"wipe ", "progress ", "cancel "};
  for (int action = 1; action <= 3; ++action) {
    cases.push_back(
        {"wipe_devices",
         std::string("AID7 CODE9 cmd wipe dev ") + verbs[action - 1] + " usbA:5 usb B:-3",
         [action](queries& t) {
           device_record d[2] = {};
           std::strcpy(d[0].devname, "usbA");
           d[0].wipe_arg = 5;
           std::strcpy(d[1].devname, "usb B");
           d[1].wipe_arg = -3;
           return qvrapi_wipe_devices(host, port, &t.login, action, d, 2);
         }});
  }
  // Count 0: the verb alone, with its trailing space.
  cases.push_back({"wipe_devices count 0", "AID7 CODE9 cmd wipe dev progress ", [](queries& t) {
                     return qvrapi_wipe_devices(host, port, &t.login, 2, nullptr, 0);
                   }});

  int call = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(*this), 0);
    // One call must run exactly one command, and the counter then selects the command to compare.
    // It asserts, since after a wrong count command(call) would belong to another case.
    ASSERT_EQ(vsh.calls(), ++call);
    EXPECT_EQ(vsh.command(call), c.expected);
  }
}

TEST_F(queries, WipeCommandIsNotBoundedByAFixedBuffer) {
  // 60 devices make a command far over the old 512 bytes, well under the
  // client line limit.
  std::vector<device_record> d(60);
  std::string expected = "AID7 CODE9 cmd wipe dev wipe ";
  for (int i = 0; i < 60; ++i) {
    std::string name = "device-with-a-rather-long-name-" + std::to_string(i);
    std::strcpy(d[i].devname, name.c_str());
    d[i].wipe_arg = i;
    expected += " " + name + ":" + std::to_string(i);
  }
  // Guards the test itself: 29 bytes of prefix, 10 devices of 35 and 50 of 37 come to 2229.
  ASSERT_GT(expected.size(), 2000u);
  EXPECT_EQ(qvrapi_wipe_devices(host, port, &login, 1, d.data(), 60), 0);
  EXPECT_EQ(vsh.command(1), expected);
}

TEST_F(queries, CommandLineOverTheClientLimitRunsNothing) {
  std::string path(8200, 'p');
  EXPECT_EQ(qvrapi_list_files(host, port, &login, path.c_str(), files(), 8), -1);
  EXPECT_EQ(qvrapi_wipe_file(host, port, &login, path.c_str()), -1);
  EXPECT_EQ(vsh.calls(), 0);
  EXPECT_TRUE(untouched_from(0));
}

// ---- Values refused before anything runs -------------------------------

struct refused_case {
  const char* name;
  std::function<int(queries&)> call;
};

TEST_F(queries, RefusesForbiddenCharactersAndNegativeCountsWithoutRunning) {
  // A quote or line break would change how the command reads. The bad second device name shows
  // that the check does not stop at the first, and 0 and 4 lie on either side of the valid
  // actions.
  std::vector<refused_case> cases = {
      {"path with quote",
       [](queries& t) { return qvrapi_list_files(host, port, &t.login, "a\"b", t.files(), 8); }},
      {"path with LF",
       [](queries& t) { return qvrapi_list_files(host, port, &t.login, "a\nb", t.files(), 8); }},
      {"ident with CR",
       [](queries& t) { return qvrapi_query_file(host, port, &t.login, "F0\r", t.files()); }},
      {"device with quote",
       [](queries&) {
         file_record* list = nullptr;
         return qvrapi_query_device(host, port, "usb\"0", &list);
       }},
      {"wipe path with LF",
       [](queries& t) { return qvrapi_wipe_file(host, port, &t.login, "/x\n; rm -rf /"); }},
      {"second device name with quote",
       [](queries& t) {
         device_record d[2] = {};
         std::strcpy(d[0].devname, "ok");
         std::strcpy(d[1].devname, "bad\"name");
         return qvrapi_wipe_devices(host, port, &t.login, 1, d, 2);
       }},
      {"auth token with quote",
       [](queries& t) {
         login_record l = t.login;
         std::strcpy(l.auth_code, "C\"D");
         return qvrapi_list_devices(host, port, &l, t.devices(), 8);
       }},
      {"action 4",
       [](queries& t) { return qvrapi_wipe_devices(host, port, &t.login, 4, t.devices(), 1); }},
      {"action 0",
       [](queries& t) { return qvrapi_wipe_devices(host, port, &t.login, 0, t.devices(), 1); }},
      {"list_files max -1",
       [](queries& t) { return qvrapi_list_files(host, port, &t.login, "/d", t.files(), -1); }},
      {"list_devices max INT_MIN",
       [](queries& t) { return qvrapi_list_devices(host, port, &t.login, t.devices(), INT_MIN); }},
      {"wipe_devices count -1",
       [](queries& t) { return qvrapi_wipe_devices(host, port, &t.login, 2, t.devices(), -1); }},
      {"null login",
       [](queries& t) { return qvrapi_list_files(host, port, nullptr, "/d", t.files(), 8); }},
  };
  // A usable reply is ready, so a device call that ran in spite of a bad value could return a
  // count and fill the buffer instead of passing unnoticed.
  vsh.reply(0, reply_text(repeat_records(wire_device_record, 5)));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(*this), -1);
  }
  EXPECT_EQ(vsh.calls(), 0);
  EXPECT_TRUE(untouched_from(0));
}

// ---- Replies that are not whole records, and empty ones -----------------

struct reply_case {
  const char* name;
  std::size_t reply_size;
  int expected;
  int (*call)(queries&);
  bool named_devices = false;  // the call names 3 devices in the buffer first
};

int call_list_files(queries& t) {
  return qvrapi_list_files(host, port, &t.login, "/d", t.files(), 8);
}
int call_query_file(queries& t) { return qvrapi_query_file(host, port, &t.login, "F0", t.files()); }
int call_list_devices(queries& t) {
  return qvrapi_list_devices(host, port, &t.login, t.devices(), 8);
}
int call_get_config(queries& t) { return qvrapi_get_config(host, port, &t.login, t.items(), 8); }
int call_wipe_devices(queries& t) {
  // The names are read to build the command, and the sentinel bytes hold no terminator, so each
  // needs a real string. The reply goes to the same records.
  for (int i = 0; i < 3; ++i) std::strcpy(t.devices()[i].devname, "usb");
  return qvrapi_wipe_devices(host, port, &t.login, 1, t.devices(), 3);
}

TEST_F(queries, ReplyOfTheWrongSizeOrEmptyLeavesTheBufferUntouched) {
  // Sizes are built around 1200 bytes for a file record, 84 for a device and 64 for a config item.
  // A list may hold several records, query_file takes just one; an empty reply means none and
  // returns 0.
  const reply_case cases[] = {
      {"list_files one byte short", 2 * 1200 - 1, -1, call_list_files},
      {"list_files one byte", 1, -1, call_list_files},
      {"list_files empty", 0, 0, call_list_files},
      {"query_file one byte short", 1199, -1, call_query_file},
      {"query_file one byte over", 1201, -1, call_query_file},
      {"query_file two records", 2400, -1, call_query_file},
      {"query_file empty", 0, 0, call_query_file},
      {"list_devices one byte short", 3 * 84 - 1, -1, call_list_devices},
      {"list_devices empty", 0, 0, call_list_devices},
      {"wipe_devices one byte short", 2 * 84 - 1, -1, call_wipe_devices, true},
      {"wipe_devices empty", 0, 0, call_wipe_devices, true},
      {"get_config 100 bytes", 100, -1, call_get_config},
      {"get_config one byte short", 2 * 64 - 1, -1, call_get_config},
      {"get_config empty", 0, 0, call_get_config},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(buf.begin(), buf.end(), sentinel);
    vsh.reply(0, reply_text(std::string(c.reply_size, 'x')));
    EXPECT_EQ(c.call(*this), c.expected);
    std::size_t from = 0;
    // The call's own input lies in the first 3 * 84 = 252 bytes. There the names must stand as
    // given, and the 12 bytes of dev_value, wipe_state and wipe_arg behind each must still be
    // sentinel.
    if (c.named_devices) {
      from = 3 * sizeof(device_record);
      for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(devices()[i].devname, "usb");
        EXPECT_EQ(bytes_of(&devices()[i].dev_value, 12), std::string(12, char(sentinel)));
      }
    }
    EXPECT_TRUE(untouched_from(from));
  }
}

// A reply that declares more than it brings (the client died midway, or the
// text ended early) is no reply: never the records that did arrive.
TEST_F(queries, AReplyCutShortOfItsDeclaredLengthIsNoReply) {
  struct cut_case {
    const char* name;
    std::string (*make)(int);
    std::size_t record_size;
    bool terminated;  // the text ends with the terminator, else the client exits 255
    std::function<int(queries&)> call;
  };
  const cut_case cases[] = {
      {"device list cut after 1 of 3", wire_device_record, sizeof(device_record), false,
       call_list_devices},
      {"device list ending after 1 of 3", wire_device_record, sizeof(device_record), true,
       call_list_devices},
      {"file list cut after 1 of 3", wire_file_record, sizeof(file_record), false, call_list_files},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake client for each case, so the call under test is number 1 and no reply or exit
    // code is left from the case before.
    fake_vsh v;
    std::fill(buf.begin(), buf.end(), sentinel);
    const std::string first = c.make(0);
    // Declares three records and encodes one, for devices 252 bytes against 84. A single record is
    // a whole multiple of the record size, so only the comparison with the declared length can
    // tell that the reply is cut.
    std::string text =
        "response from zkqvrctl(" + std::to_string(3 * c.record_size) + ")\n" +
        base64_lines({reinterpret_cast<const std::uint8_t*>(first.data()), first.size()});
    if (c.terminated) text += ".\n";
    v.reply(1, text);
    if (!c.terminated) v.exit_code(1, 255);
    EXPECT_EQ(c.call(*this), QVR_ERR_REPLY);
    EXPECT_TRUE(untouched_from(0));
  }
}

TEST_F(queries, QueryDeviceRefusesPartialRecordsAndReportsNoneAsNull) {
  // Only a mark: an address that is not null, to tell a pointer left alone from one set to null. A
  // refused reply leaves list as it was; an empty one sets it to nullptr.
  file_record* const keep = reinterpret_cast<file_record*>(buf.data());
  file_record* list = keep;
  vsh.reply(1, reply_text(std::string(2 * 1200 - 1, 'x')));
  EXPECT_EQ(qvrapi_query_device(host, port, "usb0", &list), -1);
  EXPECT_EQ(list, keep);
  vsh.reply(2, reply_text(""));
  EXPECT_EQ(qvrapi_query_device(host, port, "usb0", &list), 0);
  EXPECT_EQ(list, nullptr);
}

TEST_F(queries, ChannelFailureIsReturnedUnchanged) {
  vsh.reply(0, no_header);
  EXPECT_EQ(qvrapi_list_files(host, port, &login, "/d", files(), 8), -3);
  EXPECT_EQ(qvrapi_query_file(host, port, &login, "F0", files()), -3);
  EXPECT_EQ(qvrapi_wipe_file(host, port, &login, "/d/x"), -3);
  EXPECT_TRUE(untouched_from(0));
}

// ---- Copies, clipping and conversions -----------------------------------

struct clip_case {
  int max;
  int sent;
  // The smaller of max and sent. In the wipe test max is the count of devices passed in, so a
  // longer reply is cut to the caller's array.
  int copied;
};

TEST_F(queries, ListFilesCopiesAtMostMaxAndConvertsTheIntegers) {
  const clip_case cases[] = {{2, 5, 2}, {5, 5, 5}, {7, 3, 3}, {0, 3, 0}, {8, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("max " + std::to_string(c.max) + " sent " + std::to_string(c.sent));
    std::fill(buf.begin(), buf.end(), sentinel);
    vsh.reply(0, reply_text(repeat_records(wire_file_record, c.sent)));
    EXPECT_EQ(qvrapi_list_files(host, port, &login, "/d", files(), c.max), c.copied);
    for (int k = 0; k < c.copied; ++k) expect_host_file_record(files()[k], k);
    EXPECT_TRUE(untouched_from(c.copied * sizeof(file_record)));
  }
}

// dev_value is turned to host order here and the two wipe fields stay as sent, while a wipe call
// converts wipe_state and leaves dev_value raw. A caller has to know which call filled the record
// before it reads the numbers.
TEST_F(queries, ListDevicesConvertsOnlyDevValue) {
  vsh.reply(0, reply_text(repeat_records(wire_device_record, 5)));
  EXPECT_EQ(qvrapi_list_devices(host, port, &login, devices(), 2), 2);
  for (int k = 0; k < 2; ++k) {
    std::string wire = wire_device_record(k);
    const device_record& d = devices()[k];
    EXPECT_EQ(d.dev_value, 0x10000000 + k);
    EXPECT_EQ(bytes_of(&d, 72), wire.substr(0, 72));
    EXPECT_EQ(bytes_of(&d.wipe_state, 8), wire.substr(76, 8));  // server order
  }
  EXPECT_TRUE(untouched_from(2 * sizeof(device_record)));
}

TEST_F(queries, WipeDevicesCopiesOverTheDevicesAndConvertsOnlyWipeState) {
  const clip_case cases[] = {{3, 2, 2}, {2, 5, 2}, {0, 3, 0}, {4, 4, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE("count " + std::to_string(c.max) + " sent " + std::to_string(c.sent));
    std::fill(buf.begin(), buf.end(), sentinel);
    for (int i = 0; i < c.max; ++i) {
      std::strcpy(devices()[i].devname, "mine");
      devices()[i].wipe_arg = 77;
    }
    // Taken after the names and arguments are set, so the check at the end covers the devices the
    // reply did not reach. With 3 devices and 2 records, the third must keep mine and 77, from
    // byte 168 on.
    std::string before = bytes_of(buf.data(), buf.size());
    vsh.reply(0, reply_text(repeat_records(wire_device_record, c.sent)));
    EXPECT_EQ(qvrapi_wipe_devices(host, port, &login, 2, devices(), c.max), c.copied);
    for (int k = 0; k < c.copied; ++k) {
      std::string wire = wire_device_record(k);
      const device_record& d = devices()[k];
      EXPECT_EQ(d.wipe_state, 0x20000000 + k);
      EXPECT_EQ(bytes_of(&d, 76), wire.substr(0, 76));          // name, dev_value raw
      EXPECT_EQ(bytes_of(&d.wipe_arg, 4), wire.substr(80, 4));  // as received
    }
    std::size_t from = c.copied * sizeof(device_record);
    EXPECT_EQ(bytes_of(buf.data() + from, buf.size() - from), before.substr(from));
  }
}

TEST_F(queries, QueryFileConvertsExactlyOneRecord) {
  vsh.reply(0, reply_text(wire_file_record(3)));
  // Success is 0, not a count, and equals the result for an empty reply; only the buffer tells the
  // two apart.
  EXPECT_EQ(qvrapi_query_file(host, port, &login, "F0", files()), 0);
  expect_host_file_record(files()[0], 3);
  EXPECT_TRUE(untouched_from(sizeof(file_record)));
}

TEST_F(queries, QueryFileReportsASizeMismatchOnStandardOutput) {
  scoped_env trace_on("QVR_TRACE", nullptr);
  vsh.reply(0, reply_text("not a record"));
  testing::internal::CaptureStdout();
  int rc = qvrapi_query_file(host, port, &login, "F0", files());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, -1);
  // The reply text is 12 bytes against the 1200 of a file record, and it is printed on the line
  // after the two sizes.
  EXPECT_NE(out.find("12 vs 1200\nnot a record\n"), std::string::npos) << out;
  EXPECT_TRUE(untouched_from(0));
}

TEST_F(queries, QueryDeviceHandsOverTheListInServerOrder) {
  std::string wire = repeat_records(wire_file_record, 3);
  vsh.reply(0, reply_text(wire));
  file_record* list = nullptr;
  ASSERT_EQ(qvrapi_query_device(host, port, "usb0", &list), 3);
  ASSERT_NE(list, nullptr);
  // Compared raw: this call does not convert the integers, unlike the file calls that fill a
  // caller's buffer. The block belongs to the caller, who must release it with the platform's own
  // function.
  EXPECT_EQ(bytes_of(list, wire.size()), wire);
#ifdef _WIN32
  // A block of the global heap, which the host releases with GlobalFree.
  EXPECT_GE(GlobalSize(list), wire.size());
  EXPECT_EQ(GlobalFree(list), nullptr);
#else
  std::free(list);
#endif
}

TEST_F(queries, WipeFileReturnsTheServersNumber) {
  // Leading spaces and a sign are accepted and reading stops at the first other character, so the
  // first reply gives -42. Text that starts with no number counts as 0, the same as a reply of 0.
  const std::pair<const char*, int> cases[] = {
      {"  -42xyz", -42}, {"17", 17}, {"+8\n", 8}, {"abc", 0}, {"", 0}};
  for (const auto& [text, number] : cases) {
    SCOPED_TRACE(text);
    vsh.reply(0, reply_text(text));
    EXPECT_EQ(qvrapi_wipe_file(host, port, &login, "/d/x"), number);
  }
}

}  // namespace
}  // namespace vz::test
