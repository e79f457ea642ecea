// Arbitrary payloads as the server's answers to the record queries, the
// wipes, the journal and the configuration read, through the whole channel
// (a stand-in client prints the reply). The input is
//   [export][capacity][payload]
// and each export must copy exactly the whole records that fit, convert
// exactly its fields, leave everything else in the caller's buffer alone,
// refuse a payload that is not a whole number of records, and read a
// number the way the server's numbers are read.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "records/records.hpp"
#include "vizedururid.h"

#ifndef VZ_FUZZ_REPLY_CLIENT
#error "VZ_FUZZ_REPLY_CLIENT must name the stand-in client"
#endif

namespace {

std::string base64(std::span<const std::uint8_t> b) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (std::size_t i = 0; i < b.size(); i += 3) {
    std::uint32_t v = std::uint32_t{b[i]} << 16;
    if (i + 1 < b.size()) v |= std::uint32_t{b[i + 1]} << 8;
    if (i + 2 < b.size()) v |= b[i + 2];
    s += t[v >> 18 & 63];
    s += t[v >> 12 & 63];
    // Missing input bytes become padding: the single byte 0x4D gives "TQ==".
    s += i + 1 < b.size() ? t[v >> 6 & 63] : '=';
    s += i + 2 < b.size() ? t[v & 63] : '=';
    // A full line is 64 characters plus its line feed, 65 in all, so the remainder is 64 just when
    // a line has filled up. 48 payload bytes thus end in a line feed.
    if (s.size() % 65 == 64) s += '\n';
  }
  return s;
}

const std::string& reply_path() {
  // The initializer runs once per process, so the directory and the link are created a single time
  // and later inputs only rewrite the reply file.
  static const std::string path = [] {
    namespace fs = std::filesystem;
    const std::string& dir = vz::fuzz::scratch_dir();
    fs::create_directory(dir + "/bin");
    fs::create_symlink(VZ_FUZZ_REPLY_CLIENT, dir + "/bin/vsh");
    ::setenv("PATH", (dir + "/bin").c_str(), 1);
    ::setenv("CONF_DIR", dir.c_str(), 1);
    ::setenv("QVR_TRACE", "off", 1);
    ::setenv("QVR_TIMEOUT", "10", 1);
    ::setenv("FUZZ_REPLY", (dir + "/reply").c_str(), 1);
    return dir + "/reply";
  }();
  return path;
}

// The server's number: leading white space and a sign, then digits; none
// gives 0; clamped to int.
int number_of(std::span<const std::uint8_t> p) {
  std::size_t i = 0;
  // Reads past the end give 0, which is neither space, sign nor digit, so the loops below stop
  // there without a bounds test of their own.
  auto at = [&](std::size_t k) { return k < p.size() ? p[k] : 0; };
  while (at(i) == ' ' || (at(i) >= '\t' && at(i) <= '\r')) ++i;
  bool neg = at(i) == '-';
  if (at(i) == '-' || at(i) == '+') ++i;
  long long v = 0;
  for (; at(i) >= '0' && at(i) <= '9'; ++i) {
    // Once v passes this limit further digits are skipped. It is then far outside int, so the
    // clamp gives the same answer, and neither the multiplication nor the later negation can
    // overflow.
    if (v <= LLONG_MAX / 100) v = v * 10 + (at(i) - '0');
  }
  v = neg ? -v : v;
  return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

constexpr unsigned char fill = 0xA5;

// The shape of every record array: count = whole records, clipped to
// `max`; `convert` turns a server record into what the caller must see.
template <typename Record, typename Convert>
void check_records(int rc, std::span<const std::uint8_t> p, const std::vector<Record>& out,
                   std::size_t max, Convert convert) {
  // A payload with a partial record must change nothing, not even for the whole records before it.
  if (p.size() % sizeof(Record) != 0) {
    FUZZ_CHECK(rc == -1);
    for (const Record& r : out) {
      Record f;
      std::memset(&f, fill, sizeof f);
      FUZZ_CHECK(std::memcmp(&r, &f, sizeof r) == 0);
    }
    return;
  }
  // With 5 records sent and max 3, rc must be 3 and out[3], the extra element, must still hold the
  // fill.
  std::size_t count = std::min(p.size() / sizeof(Record), max);
  FUZZ_CHECK(rc == static_cast<int>(count));
  for (std::size_t i = 0; i < out.size(); ++i) {
    Record want;
    if (i < count) {
      std::memcpy(&want, p.data() + i * sizeof(Record), sizeof want);
      convert(want);
    } else {
      std::memset(&want, fill, sizeof want);
    }
    FUZZ_CHECK(std::memcmp(&out[i], &want, sizeof want) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int which = data[0] % 8;
  const std::size_t max = data[1] % 8;
  std::span<const std::uint8_t> p(data + 2, size - 2);
  std::string reply = "response from zkqvrctl(" + std::to_string(p.size()) + ")\n" + base64(p);
  // The end mark must stand on a line of its own. An empty payload or one of a multiple of 48
  // bytes already ends in a line feed; others need one first.
  reply += reply.back() == '\n' ? ".\n" : "\n.\n";
  vz::fuzz::write_bytes(reply_path(),
                        {reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()});

  login_record login{};
  std::strcpy(login.username, "fuzz");
  std::strcpy(login.auth_id, "id");
  std::strcpy(login.auth_code, "code");
  const char* host = "fuzz.example";
  const char* port = "22";
  auto to_host = [](file_record& r) {
    r.copyno = vz::be32s(r.copyno);
    r.filesize = vz::be32(r.filesize);
    r.aux_value = vz::be32s(r.aux_value);
  };

  switch (which) {
    case 0: {
      std::vector<file_record> out(max + 1);
      std::memset(out.data(), fill, out.size() * sizeof(file_record));
      int rc = qvrapi_list_files(host, port, &login, "/dir", out.data(), static_cast<int>(max));
      check_records(rc, p, out, max, to_host);
      break;
    }
    case 1: {
      std::vector<file_record> out(1);
      std::memset(out.data(), fill, sizeof(file_record));
      int rc = qvrapi_query_file(host, port, &login, "F0", out.data());
      if (p.empty()) {
        FUZZ_CHECK(rc == 0);
        check_records(0, p, out, 0, to_host);  // untouched
      } else if (p.size() != sizeof(file_record)) {
        FUZZ_CHECK(rc == -1);
        // The one-byte span only steers check_records into its refusal branch. Passing p would go
        // wrong for two whole records, which this export refuses although their size is a multiple
        // of the record size.
        check_records(-1, std::span<const std::uint8_t>(data, 1), out, 0, to_host);
      } else {
        FUZZ_CHECK(rc == 0);
        // The export returns 0 for a found record, not a count, so the 1 is supplied here to have
        // that record compared.
        check_records(1, p, out, 1, to_host);
      }
      break;
    }
    case 2: {
      // A marker that is never dereferenced: it shows that a refused payload leaves the caller's
      // pointer alone, while an empty answer sets it to null.
      file_record* list = reinterpret_cast<file_record*>(1);
      int rc = qvrapi_query_device(host, port, "dev", &list);
      if (p.size() % sizeof(file_record) != 0) {
        FUZZ_CHECK(rc == -1 && list == reinterpret_cast<file_record*>(1));
      } else {
        FUZZ_CHECK(rc == static_cast<int>(p.size() / sizeof(file_record)));
        FUZZ_CHECK(rc == 0 ? list == nullptr : std::memcmp(list, p.data(), p.size()) == 0);
        std::free(list);  // the records keep the server's byte order
      }
      break;
    }
    case 3: {
      std::vector<device_record> out(max + 1);
      std::memset(out.data(), fill, out.size() * sizeof(device_record));
      int rc = qvrapi_list_devices(host, port, &login, out.data(), static_cast<int>(max));
      check_records(rc, p, out, max,
                    [](device_record& d) { d.dev_value = vz::be32s(d.dev_value); });
      break;
    }
    case 4: {
      // The devices go out in the command, the answer comes back over them.
      std::vector<device_record> out(max + 1);
      std::memset(out.data(), fill, out.size() * sizeof(device_record));
      for (std::size_t i = 0; i < max; ++i) std::strcpy(out[i].devname, "usb");
      // Kept because the buffer is both input and output: entries the answer does not reach must
      // still equal what was sent, not the fill.
      std::vector<device_record> sent = out;
      // max uses the low three bits of this byte, so the argument is drawn from the upper ones and
      // lies in 1 to 3. For 21, max is 5 and the argument is 1 + 2 % 3 = 3.
      int rc = qvrapi_wipe_devices(host, port, &login, 1 + data[1] / 8 % 3, out.data(),
                                   static_cast<int>(max));
      if (p.size() % sizeof(device_record) != 0) {
        FUZZ_CHECK(rc == -1 &&
                   std::memcmp(out.data(), sent.data(), out.size() * sizeof sent[0]) == 0);
        break;
      }
      std::size_t count = std::min(p.size() / sizeof(device_record), max);
      FUZZ_CHECK(rc == static_cast<int>(count));
      for (std::size_t i = 0; i < out.size(); ++i) {
        device_record want = sent[i];
        if (i < count) {
          std::memcpy(&want, p.data() + i * sizeof want, sizeof want);
          want.wipe_state = vz::be32s(want.wipe_state);
        }
        FUZZ_CHECK(std::memcmp(&out[i], &want, sizeof want) == 0);
      }
      break;
    }
    case 5:
      FUZZ_CHECK(qvrapi_wipe_file(host, port, &login, "/doc") == number_of(p));
      break;
    case 6: {
      file_record rec{};
      char thumb[QVR_THUMBPRINT_SIZE];
      std::memset(thumb, fill, sizeof thumb);
      int rc = qvrapi_operation_thumbprint(host, port, &login, &rec, 3, thumb);
      FUZZ_CHECK(rc == number_of(p));
      // Zero counts as success too and needs a 40-character string; a negative number must leave
      // the first byte of the buffer as filled.
      if (rc >= 0) {
        FUZZ_CHECK(std::strlen(thumb) == 40);
      } else {
        FUZZ_CHECK(static_cast<unsigned char>(thumb[0]) == fill);
      }
      break;
    }
    case 7: {
      std::vector<config_item> out(max + 1);
      std::memset(out.data(), fill, out.size() * sizeof(config_item));
      int rc = qvrapi_get_config(host, port, &login, out.data(), static_cast<int>(max));
      check_records(rc, p, out, max, [](config_item&) {});  // no field converted
      break;
    }
  }
  return 0;
}
