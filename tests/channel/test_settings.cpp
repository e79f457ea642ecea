// Host and port checks, QVR_TIMEOUT and QVR_TRACE.
#include <gtest/gtest.h>

#include "channel/remote.hpp"
#include "records/records.hpp"
#include "support/fake_vsh.hpp"

namespace vz {
namespace {

using test::scoped_env;

TEST(ChannelHost, NamesAndAddressesOnly) {
  // A dash is fine inside a name but not in front. Colons pass, for IPv6 addresses, while the
  // bracketed form does not. The last row is a UTF-8 letter outside ASCII.
  const std::pair<const char*, bool> rows[] = {
      {"server", true},
      {"srv-01.example.com", true},
      {"10.0.0.1", true},
      {"fe80::1", true},
      {"::1", true},
      {"", false},
      {"-oProxyCommand=x", false},
      {"host name", false},
      {"host;rm", false},
      {"user@host", false},
      {"host/x", false},
      {"h\"q", false},
      {"h\n", false},
      {"[::1]", false},
      {"h\xc3\xa9", false},
  };
  for (const auto& [host, ok] : rows) {
    SCOPED_TRACE(host);
    EXPECT_EQ(host_name_ok(host), ok);
  }
}

TEST(ChannelPort, Decimal1To65535) {
  // Here -1 stands for no value. Leading zeros are read as decimal, so "0022" is 22 and not octal
  // 18; signs, blanks and trailing characters are refused.
  const std::pair<const char*, int> rows[] = {
      {"22", 22},          {"1", 1},   {"65535", 65535}, {"0022", 22}, {"0", -1},   {"65536", -1},
      {"99999999999", -1}, {"", -1},   {"-22", -1},      {"+22", -1},  {" 22", -1}, {"22 ", -1},
      {"0x16", -1},        {"2a", -1},
  };
  for (const auto& [port, want] : rows) {
    SCOPED_TRACE(port);
    auto got = port_number(port);
    EXPECT_EQ(got ? static_cast<int>(*got) : -1, want);
  }
}

TEST(ChannelTimeout, ReadFromTheEnvironmentAtEachCall) {
  // Text that is not wholly digits falls back to 120 like an unset variable. A 0 is kept as 0, and
  // a number too large for an int becomes the largest int.
  const std::pair<const char*, int> rows[] = {
      {nullptr, 120}, {"", 120},    {"7", 7},
      {"0", 0},       {"abc", 120}, {"-3", 120},
      {"5s", 120},    {" 5", 120},  {"99999999999999", 2147483647},
  };
  for (const auto& [value, want] : rows) {
    SCOPED_TRACE(value ? value : "(unset)");
    // Set anew for each row, so a value remembered from the first call would fail at "7".
    scoped_env env("QVR_TIMEOUT", value);
    EXPECT_EQ(channel_timeout_s(), want);
  }
}

TEST(ChannelTrace, OnlyOffSilences) {
  {
    scoped_env env("QVR_TRACE", nullptr);
    EXPECT_TRUE(channel_trace_on());
  }
  {
    scoped_env env("QVR_TRACE", "on");
    EXPECT_TRUE(channel_trace_on());
  }
  {
    scoped_env env("QVR_TRACE", "off");
    EXPECT_FALSE(channel_trace_on());
  }
  // The match is exact and case counts: "STDERR" is an unknown value and, like "on" or no value,
  // leaves the trace on standard output.
  struct {
    const char* value;
    trace_target want;
  } rows[] = {{nullptr, trace_target::standard_output},
              {"on", trace_target::standard_output},
              {"stderr", trace_target::standard_error},
              {"STDERR", trace_target::standard_output},
              {"off", trace_target::none}};
  for (const auto& r : rows) {
    scoped_env env("QVR_TRACE", r.value);
    EXPECT_EQ(channel_trace_target(), r.want) << (r.value ? r.value : "(unset)");
  }
}

}  // namespace
}  // namespace vz
