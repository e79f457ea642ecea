// Operation journal: one SQL insert per operation, stamped with a thumbprint.
#include <cstring>
#include <ctime>
#include <string>

#include "api/guard.hpp"
#include "api/thumbprint.hpp"
#include "channel/channel.hpp"
#include "contracts/contracts.hpp"
#include "records/records.hpp"

namespace vz {

namespace {

// Raw thumbprint layout (fixed; every maker and reader of thumbprints uses
// it): the 16 digest bytes in order, with the 4 big-endian time bytes put
// after every fourth digest byte, so time byte i sits at raw position 5*i+4:
//   d0 d1 d2 d3 T0 d4 d5 d6 d7 T1 d8 d9 d10 d11 T2 d12 d13 d14 d15 T3
constexpr std::size_t time_pos(std::size_t i) { return 5 * i + 4; }

constexpr char hex_digits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

thumbprint_text thumbprint_make(std::int32_t when, std::string_view username, int operation,
                                std::string_view ident) {
  std::string source = std::to_string(when);
  source.append("-").append(username).append("-").append(std::to_string(operation));
  source.append("-").append(ident);
  md5_digest digest{};
  alg_md5_buffer({reinterpret_cast<const std::uint8_t*>(source.data()), source.size()}, digest);

  std::array<std::uint8_t, thumbprint_raw_size> raw{};
  unsigned char when_be[4];
  store_be32(when_be, static_cast<std::uint32_t>(when));
  std::size_t d = 0;
  for (std::size_t pos = 0, t = 0; pos < raw.size(); ++pos) {
    raw[pos] = t < 4 && pos == time_pos(t) ? when_be[t++] : digest[d++];
  }

  thumbprint_text out{};
  for (std::size_t i = 0; i < raw.size(); ++i) {
    out[2 * i] = hex_digits[raw[i] >> 4];
    out[2 * i + 1] = hex_digits[raw[i] & 0x0f];
  }
  out[thumbprint_digits] = '\0';
  return out;
}

std::optional<std::int32_t> thumbprint_time(std::string_view thumbprint) {
  if (thumbprint.size() != thumbprint_digits) return std::nullopt;
  std::array<std::uint8_t, thumbprint_raw_size> raw{};
  for (std::size_t i = 0; i < raw.size(); ++i) {
    int hi = hex_value(thumbprint[2 * i]);
    int lo = hex_value(thumbprint[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    raw[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  unsigned char when_be[4];
  for (std::size_t t = 0; t < 4; ++t) when_be[t] = raw[time_pos(t)];
  return static_cast<std::int32_t>(load_be32(when_be));
}

int operation_thumbprint_at(const char* host, const char* port, const login_record* login,
                            const file_record* record, int operation, char* thumbprint_out,
                            std::time_t now) {
  if (host == nullptr || port == nullptr || login == nullptr || record == nullptr) return -1;
  // The journal keeps a 32-bit time; the same value goes into the source
  // text and the time bytes, so what is read back is what was hashed.
  auto when = static_cast<std::int32_t>(now);
  thumbprint_text print =
      thumbprint_make(when, text_field(login->username), operation, text_field(record->ident));

  command cmd;
  cmd.auth(*login)
      .lit(
          "cmd sql \t\t\t\t\t\"insert into tabqvr_jour(userid, timestamp, clientip, "
          "\t\t\t\t\t\t\tfilecode, copyno, ident, operation, thumbprint)\t\t\t\t\t values('")
      .num(login->userid)
      .lit("',current,'")
      .sql(text_field(login->clientip))
      .lit("','")
      .sql(text_field(record->filecode))
      .lit("','")
      .num(record->copyno)  // as the caller holds it
      .lit("','")
      .sql(text_field(record->ident))
      .lit("',")
      .num(operation)
      .lit(",'")
      .lit(std::string_view(print.data(), thumbprint_digits))
      .lit("')\"");

  payload p;
  int rc = remote_call(host, port, cmd, p);
  if (rc < 0) return rc;
  int number = payload_number(p);  // 0 for an empty payload
  if (number >= 0 && thumbprint_out != nullptr) {
    std::memcpy(thumbprint_out, print.data(), print.size());
  }
  return number;
}

}  // namespace vz

static int operation_thumbprint_impl(const char* host, const char* port, const login_record* login,
                                     const file_record* record, int operation,
                                     char* thumbprint_out) {
  return vz::operation_thumbprint_at(host, port, login, record, operation, thumbprint_out,
                                     std::time(nullptr));
}

extern "C" int qvrapi_operation_thumbprint(const char* host, const char* port,
                                           const login_record* login, const file_record* record,
                                           int operation, char* thumbprint_out) {
  return vz::api_guard(vz::guard_remote, [&] {
    return operation_thumbprint_impl(host, port, login, record, operation, thumbprint_out);
  });
}
