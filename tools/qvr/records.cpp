/*
 * Turns fixed-width records into host values, JSON and aligned text. A record in wire order goes
 * through file_record_from_wire once, before to_json or to_fields reads its numbers. Both take
 * text through text_of, which respects the field width; to_fields also passes it through shown, so
 * control bytes do not reach a terminal, and shortens binary data that to_json gives in full as
 * hex. The field list or table rows then go to format_fields or format_table for the layout.
 */
#include "records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qvr {

namespace {

std::string hex_of(const unsigned char* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Server data for people: its text when it holds text, else how much of it
// is set; --json gives the bytes.
std::string summary_of(const unsigned char* p, std::size_t n) {
  // Trailing zeros are taken as padding: "abc" followed by zeros is shown as "abc" in quotes. A
  // zero between other bytes stays and fails the text test, so the field is shown as hex.
  std::size_t used = n;
  while (used > 0 && p[used - 1] == 0) --used;
  if (used == 0) return fmt::format("({} bytes, all zero)", n);
  bool text = std::all_of(p, p + used, [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
  if (text) return fmt::format("\"{}\"", std::string(reinterpret_cast<const char*>(p), used));
  // At most 16 bytes are shown, as 32 hex digits, while the count names the whole field with its
  // padding.
  std::size_t shown = std::min<std::size_t>(used, 16);
  return fmt::format("({} bytes: {}{})", n, hex_of(p, shown), used > shown ? "..." : "");
}

// These two keep the 32 bits as they are, so signed fields can go through from_big_endian: wire
// bytes ff ff ff fe come out as -2.
std::uint32_t as_u32(std::int32_t v) { return static_cast<std::uint32_t>(v); }
std::int32_t as_i32(std::uint32_t v) { return static_cast<std::int32_t>(v); }

}  // namespace

std::string text_of(const char* field, std::size_t width) {
  // A field filled to its full width has no terminator, so the search stops at width and the whole
  // field is then the text.
  const void* nul = std::memchr(field, '\0', width);
  std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : width;
  return std::string(field, n);
}

std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto escape = [&out](unsigned char c) { out += fmt::format("\\x{:02x}", c); };
  // No step in the loop header: each branch moves i past what it wrote, by one byte or by a whole
  // sequence.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Doubled so that the output stays unambiguous: an escape byte becomes \x1b, while those four
    // characters typed as text become \\x1b.
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      escape(c);
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // A whole UTF-8 sequence goes out as it is, unless it is a C1 control
      // (U+0080..U+009F, which terminals obey as well); any other byte is
      // escaped.
      const std::size_t n = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
      // A sequence cut off by the end of the text is not whole. Its first byte is escaped alone
      // and the loop goes on with the next byte.
      bool whole = n != 0 && n <= 4 && i + n <= text.size();
      for (std::size_t k = 1; whole && k < n; ++k)
        whole = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
      // The bytes c2 9b would be such a control. c2 is escaped here, and 9b in the next round, as
      // it cannot start a sequence: \xc2\x9b.
      const bool c1 = whole && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
      if (whole && !c1) {
        out.append(text.substr(i, n));
        i += n;
      } else {
        escape(c);
        ++i;
      }
    }
  }
  return out;
}

// Works from the bytes in memory, so it is right on hosts of either byte order: 00 00 01 00 gives
// 256. On a little-endian host a second call would swap the value back.
std::uint32_t from_big_endian(std::uint32_t wire) {
  unsigned char b[4];
  std::memcpy(b, &wire, 4);
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// Works on its own copy and converts just the three numbers; text and data bytes have no byte
// order.
file_record file_record_from_wire(file_record r) {
  r.copyno = as_i32(from_big_endian(as_u32(r.copyno)));
  r.filesize = from_big_endian(r.filesize);
  r.aux_value = as_i32(from_big_endian(as_u32(r.aux_value)));
  return r;
}

json to_json(const file_record& r) {
  json j;
  j["filecode"] = text_of(r.filecode);
  j["copyno"] = r.copyno;
  j["filesize"] = r.filesize;
  j["ident"] = text_of(r.ident);
  j["aux_value"] = r.aux_value;
  j["data1"] = hex_of(r.data1, sizeof r.data1);
  j["data2"] = hex_of(r.data2, sizeof r.data2);
  return j;
}

json to_json(const device_record& d) {
  json j;
  j["devname"] = text_of(d.devname);
  j["dev_value"] = d.dev_value;
  j["wipe_state"] = d.wipe_state;
  j["wipe_arg"] = d.wipe_arg;
  return j;
}

json to_json(const config_item& c) {
  json j;
  j["itemname"] = text_of(c.itemname);
  j["itemvalue"] = text_of(c.itemvalue);
  return j;
}

json to_json(const login_record& l) {
  json j;
  j["userid"] = l.userid;
  j["username"] = text_of(l.username);
  j["clientip"] = text_of(l.clientip);
  return j;
}

fields to_fields(const file_record& r) {
  return {
      {"filecode", shown(text_of(r.filecode))},
      {"copyno", std::to_string(r.copyno)},
      {"filesize", std::to_string(r.filesize)},
      {"ident", shown(text_of(r.ident))},
      {"aux_value", std::to_string(r.aux_value)},
      {"data1", summary_of(r.data1, sizeof r.data1)},
      {"data2", summary_of(r.data2, sizeof r.data2)},
  };
}

fields to_fields(const device_record& d) {
  return {
      {"devname", shown(text_of(d.devname))},
      {"dev_value", std::to_string(d.dev_value)},
      {"wipe_state", std::to_string(d.wipe_state)},
      {"wipe_arg", std::to_string(d.wipe_arg)},
  };
}

std::string format_fields(const fields& f) {
  // Values start two spaces after the longest name, so they line up whatever the order of the
  // fields.
  std::size_t width = 0;
  for (const auto& [name, value] : f) width = std::max(width, name.size());
  std::string out;
  for (const auto& [name, value] : f) out += fmt::format("{:<{}}  {}\n", name, width, value);
  return out;
}

std::string format_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width(header.size());
  for (std::size_t c = 0; c < header.size(); ++c) width[c] = header[c].size();
  for (const auto& row : rows) {
    // A row may be shorter than the header; cells beyond the header's columns are neither measured
    // nor printed.
    for (std::size_t c = 0; c < row.size() && c < width.size(); ++c) {
      width[c] = std::max(width[c], row[c].size());
    }
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string s;
    for (std::size_t c = 0; c < cells.size() && c < width.size(); ++c) {
      // The last cell of a row gets no padding, so lines do not end in spaces. With header "name",
      // "n" and row "abcdef", "1" the first column is 6 wide, and "n" and "1" both start after 8
      // characters.
      s += c + 1 == cells.size() ? cells[c] : fmt::format("{:<{}}  ", cells[c], width[c]);
    }
    return s + "\n";
  };
  std::string out = line(header);
  for (const auto& row : rows) out += line(row);
  return out;
}

}  // namespace qvr
