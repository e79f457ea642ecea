/*
 * Turns stored objects into fixed-size records ready to be sent as raw bytes. Each function starts
 * from a zeroed record, copies texts and data in after checking their length, and stores integers
 * already swapped, so the integer fields are not meant for arithmetic afterwards.
 */
#include "core/wire.hpp"

#include <cstring>

namespace zkq {

namespace {

// Returns an integer whose bytes in memory are v in big-endian order, whatever the host: 1 is laid
// out as 00 00 00 01, which a little-endian host reads back as 16777216.
std::int32_t be32(std::uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                        static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  std::int32_t out;
  std::memcpy(&out, b, 4);
  return out;
}

// A stored value that does not fit its field means the store was changed
// behind the server's back.
template <std::size_t N>
void put_text(char (&field)[N], std::string_view text) {
  // The terminator is not copied: it is the zero already in the record, so a field of 16 bytes
  // takes at most 15.
  if (!fits(text, N)) throw store_error("damaged store: a stored text is longer than its field");
  std::memcpy(field, text.data(), text.size());
}

template <std::size_t N>
void put_bytes(unsigned char (&field)[N], const std::vector<std::uint8_t>& bytes) {
  // Binary data has no terminator and may fill the field completely.
  if (bytes.size() > N) throw store_error("damaged store: stored data longer than its field");
  if (!bytes.empty()) std::memcpy(field, bytes.data(), bytes.size());
}

}  // namespace

login_record wire_login(std::int32_t userid, std::string_view username, std::string_view auth_id,
                        std::string_view auth_code, std::string_view clientip) {
  login_record r{};
  r.userid = be32(static_cast<std::uint32_t>(userid));
  put_text(r.username, username);
  put_text(r.auth_id, auth_id);
  put_text(r.auth_code, auth_code);
  put_text(r.clientip, clientip);
  return r;
}

file_record wire(const document& d) {
  file_record r{};
  put_text(r.filecode, d.filecode);
  r.copyno = be32(static_cast<std::uint32_t>(d.copyno));
  r.filesize = static_cast<std::uint32_t>(be32(d.filesize));
  put_bytes(r.data1, d.data1);
  put_text(r.ident, d.ident);
  put_bytes(r.data2, d.data2);
  r.aux_value = be32(static_cast<std::uint32_t>(d.aux_value));
  return r;
}

device_record wire(const device& d) {
  device_record r{};
  put_text(r.devname, d.devname);
  r.dev_value = be32(static_cast<std::uint32_t>(d.dev_value));
  r.wipe_state = be32(static_cast<std::uint32_t>(d.wipe_state));
  // The library hands wipe_arg back unconverted; it goes out big-endian like
  // every other integer of the server.
  r.wipe_arg = be32(static_cast<std::uint32_t>(d.wipe_arg));
  return r;
}

config_item wire(const config_entry& c) {
  config_item r{};
  put_text(r.itemname, c.name);
  put_text(r.itemvalue, c.value);
  return r;
}

}  // namespace zkq
