// The library's records for people (aligned named fields) and for scripts
// (JSON with every field).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "vizedururid.h"

namespace qvr {

using json = nlohmann::ordered_json;
using fields = std::vector<std::pair<std::string, std::string>>;

// A text field: up to its first NUL, or the whole field.
std::string text_of(const char* field, std::size_t width);
template <std::size_t N>
std::string text_of(const char (&field)[N]) {
  return text_of(field, N);
}

// Text for people's output: control bytes (C0, DEL, C1) and bytes that are
// no UTF-8 shown as \xNN, a backslash as \\, so that a record cannot drive
// the terminal. --json escapes on its own.
std::string shown(std::string_view text);

std::uint32_t from_big_endian(std::uint32_t wire);

// Records as the server sent them (integers big-endian) in host order.
file_record file_record_from_wire(file_record r);

json to_json(const file_record& r);
json to_json(const device_record& d);  // integers in host order
json to_json(const config_item& c);
// The session tokens (auth_id, auth_code) are credentials and stay out.
json to_json(const login_record& l);

fields to_fields(const file_record& r);
fields to_fields(const device_record& d);

// "name   value" lines, the values in one column.
std::string format_fields(const fields& f);
// Rows under a header line, every column as wide as its widest cell.
std::string format_table(const std::vector<std::string>& header,
                         const std::vector<std::vector<std::string>>& rows);

}  // namespace qvr
