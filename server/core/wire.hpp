// The records the server sends, laid out by the library's public header;
// integers go out big-endian.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.hpp"
#include "vizedururid.h"

namespace zkq {

// Widths of the text fields, terminator included.
inline constexpr std::size_t username_width = sizeof(login_record::username);
inline constexpr std::size_t auth_id_width = sizeof(login_record::auth_id);
inline constexpr std::size_t auth_code_width = sizeof(login_record::auth_code);
inline constexpr std::size_t clientip_width = sizeof(login_record::clientip);
inline constexpr std::size_t filecode_width = sizeof(file_record::filecode);
inline constexpr std::size_t ident_width = sizeof(file_record::ident);
inline constexpr std::size_t data1_size = sizeof(file_record::data1);
inline constexpr std::size_t data2_size = sizeof(file_record::data2);
inline constexpr std::size_t devname_width = sizeof(device_record::devname);
inline constexpr std::size_t itemname_width = sizeof(config_item::itemname);
inline constexpr std::size_t itemvalue_width = sizeof(config_item::itemvalue);

// Whether text fits a field of `width` bytes with its terminator.
inline bool fits(std::string_view text, std::size_t width) { return text.size() < width; }

login_record wire_login(std::int32_t userid, std::string_view username, std::string_view auth_id,
                        std::string_view auth_code, std::string_view clientip);
file_record wire(const document& d);
device_record wire(const device& d);
config_item wire(const config_entry& c);

// Appends the bytes of records to out.
template <typename Record>
void append_record(std::vector<std::uint8_t>& out, const Record& r) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&r);
  out.insert(out.end(), p, p + sizeof r);
}

}  // namespace zkq
