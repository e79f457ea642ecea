// Command values, the command builder and the payload buffer.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "channel.hpp"
#include "platform/platform.hpp"
#include "records/records.hpp"

namespace vz {

payload& payload::operator=(payload&& o) noexcept {
  // Without this guard a self-move would free the buffer and lose the payload.
  if (this != &o) {
    reset();
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

void payload::reset(std::uint8_t* data, std::size_t size) {
  // Passing the pointer already held keeps the buffer and changes only the size; freeing it would
  // leave data_ dangling.
  if (data_ != nullptr && data_ != data) plat_free(data_);
  data_ = data;
  size_ = size;
}

std::uint8_t* payload::release() {
  std::uint8_t* d = data_;
  data_ = nullptr;
  size_ = 0;
  return d;
}

// The set's length, 4, is given explicitly because a view built from the literal alone would stop
// before its NUL.
bool cmd_value_ok(std::string_view v) {
  // NUL too: the value would end early on the far side.
  return v.find_first_of(std::string_view("\"\r\n\0", 4)) == std::string_view::npos;
}

bool cmd_sql_value_ok(std::string_view v) {
  return cmd_value_ok(v) && v.find('\'') == std::string_view::npos;
}

command& command::lit(std::string_view s) {
  text_.append(s);
  trace_.append(s);
  return *this;
}

command& command::val(std::string_view s) {
  // Once false, ok_ stays false whatever is added later; the bad value is still appended, so
  // callers must check ok().
  ok_ = ok_ && cmd_value_ok(s);
  return lit(s);
}

command& command::sql(std::string_view s) {
  ok_ = ok_ && cmd_sql_value_ok(s);
  return lit(s);
}

command& command::num(long long v) { return lit(std::to_string(v)); }

command& command::secret(std::string_view s) {
  ok_ = ok_ && cmd_value_ok(s);
  text_.append(s);
  trace_.append("***");
  return *this;
}

command& command::omitted(std::string_view s) {
  ok_ = ok_ && cmd_value_ok(s);
  text_.append(s);
  return *this;
}

command& command::auth(const login_record& login) {
  // With both codes hidden, the trace gets "*** *** ".
  return secret(text_field(login.auth_id)).lit(" ").secret(text_field(login.auth_code)).lit(" ");
}

int payload_number(const payload& p) {
  if (p.empty()) return 0;
  // The buffer is NUL-terminated (zero bytes follow the payload).
  errno = 0;
  // Parsing stops at the first non-digit ("12abc" gives 12), and strtoll saturates on overflow, so
  // "99999999999999999999" still ends as INT_MAX below.
  long long v = std::strtoll(p.text(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

}  // namespace vz
