// Reply parsing: header, declared length, base64 text, terminator, decoding.
#include "reply.hpp"

#include <algorithm>
#include <cstring>

#include "contracts/contracts.hpp"
#include "platform/platform.hpp"

namespace vz {

namespace {
constexpr std::size_t first_capacity = 4096;
constexpr int err_reply = -3;
constexpr int err_memory = -4;

bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }
}  // namespace

bool reply_buffer::append(std::span<const std::uint8_t> bytes, std::size_t limit) {
  std::size_t need = size_ + bytes.size();
  if (need > capacity_) {
    // Doubling keeps the copies linear in what arrives; the limit keeps a
    // declared length from reserving memory that never gets used.
    std::size_t cap = std::max({need, capacity_ * 2, first_capacity});
    cap = std::min(cap, std::max(limit, need));
    auto* grown = static_cast<std::uint8_t*>(plat_alloc(cap));
    if (grown == nullptr) return false;
    if (size_ > 0) std::memcpy(grown, data_, size_);
    plat_free(data_);
    data_ = grown;
    capacity_ = cap;
  }
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ = need;
  return true;
}

void reply_buffer::drop_front(std::size_t n) {
  n = std::min(n, size_);
  if (n < size_) std::memmove(data_, data_ + n, size_ - n);
  size_ -= n;
}

void reply_buffer::shrink(std::size_t n) { size_ = std::min(n, size_); }

void reply_buffer::clear() {
  plat_free(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

reply_parser::status reply_parser::fail(int code) {
  phase_ = phase::failed;
  error_ = code;
  buf_.clear();
  return status::failed;
}

reply_parser::status reply_parser::feed(std::span<const std::uint8_t> block) {
  switch (phase_) {
    case phase::complete:
      return status::done;
    case phase::failed:
      return status::failed;
    case phase::header: {
      // Only the first reply_window bytes of the output may hold the header.
      std::size_t take = std::min(block.size(), reply_window - buf_.size());
      if (!buf_.append(block.first(take), reply_window)) return fail(err_reply);
      status st = scan_header();
      if (st != status::more) return st;
      if (phase_ == phase::header) {
        return buf_.size() >= reply_window ? fail(err_reply) : status::more;
      }
      return take < block.size() ? feed_body(block.subspan(take)) : status::more;
    }
    case phase::body:
      return feed_body(block);
  }
  return status::failed;
}

reply_parser::status reply_parser::feed_body(std::span<const std::uint8_t> bytes) {
  std::size_t take = std::min(bytes.size(), limit_ - buf_.size());
  if (!buf_.append(bytes.first(take), limit_)) return fail(err_reply);
  return after_append(take < bytes.size());
}

reply_parser::status reply_parser::after_append(bool overflow) {
  status st = scan_terminator();
  if (st == status::more && overflow) return fail(err_reply);
  return st;
}

reply_parser::status reply_parser::scan_header() {
  const std::uint8_t* data = buf_.data();
  std::size_t size = buf_.size();
  if (header_at_ == SIZE_MAX) {
    std::string_view seen(reinterpret_cast<const char*>(data), size);
    std::size_t at = seen.find(reply_header, scan_);
    if (at == std::string_view::npos) {
      // A header split across blocks starts within the last few bytes.
      scan_ = size >= reply_header.size() ? size - reply_header.size() + 1 : 0;
      return status::more;
    }
    header_at_ = at;
    scan_ = at + reply_header.size();
  }

  std::size_t digits_at = header_at_ + reply_header.size();
  std::size_t i = digits_at;
  std::size_t value = 0;
  for (; i < size && is_digit(data[i]); ++i) {
    value = value * 10 + (data[i] - '0');
    if (value > channel_payload_max) return fail(err_reply);
  }
  if (i == size) return status::more;          // the number may go on
  if (i == digits_at) return fail(err_reply);  // no number, or a sign

  // Whatever stands between the number and the line feed is ignored.
  std::size_t from = std::max(i, scan_);
  const void* lf = std::memchr(data + from, '\n', size - from);
  if (lf == nullptr) {
    scan_ = size;
    return status::more;
  }
  declared_ = value;
  if (declared_ == 0) {
    phase_ = phase::complete;
    buf_.clear();
    return status::done;
  }

  limit_ = 2 * declared_ + 8;
  buf_.drop_front(static_cast<const std::uint8_t*>(lf) - data + 1);
  bool overflow = buf_.size() > limit_;
  buf_.shrink(limit_);
  phase_ = phase::body;
  scan_ = 0;
  return after_append(overflow);
}

reply_parser::status reply_parser::scan_terminator() {
  // Resumes where the last search stopped, so each byte is looked at once.
  const std::uint8_t* data = buf_.data();
  std::size_t size = buf_.size();
  std::size_t i = scan_;
  while (i < size) {
    const void* p = std::memchr(data + i, '\n', size - i);
    if (p == nullptr) break;
    std::size_t k = static_cast<const std::uint8_t*>(p) - data;
    if (k + 1 == size) {
      scan_ = k;  // the next block decides
      return status::more;
    }
    if (data[k + 1] == '.') {
      text_size_ = k;
      terminated_ = true;
      phase_ = phase::complete;
      return status::done;
    }
    i = k + 1;
  }
  scan_ = size;
  return status::more;
}

int reply_parser::finish(payload& out) {
  out.reset();
  if (phase_ == phase::failed) return error_;
  if (phase_ == phase::header) {  // the output ended before a whole header
    fail(err_reply);
    return err_reply;
  }
  if (declared_ == 0) return 0;

  std::size_t len = terminated_ ? text_size_ : buf_.size();
  // The text ends at its first NUL, as text does for the decoder.
  if (const void* nul = len > 0 ? std::memchr(buf_.data(), '\0', len) : nullptr) {
    len = static_cast<const std::uint8_t*>(nul) - buf_.data();
  }
  std::string_view text(reinterpret_cast<const char*>(buf_.data()), len);

  // No more room than the text can decode to: a large declared length with
  // little text behind it reserves little.
  std::size_t cap = std::min(declared_, len / 4 * 3 + 3);
  auto* bytes = static_cast<std::uint8_t*>(plat_alloc(cap + payload_zero_tail));
  if (bytes == nullptr) {
    fail(err_memory);
    return err_memory;
  }
  std::size_t n = cap;
  int rc = DecodePEMBlock({bytes, cap}, n, text);
  buf_.clear();
  phase_ = phase::failed;
  error_ = err_reply;  // a second finish finds nothing to decode
  if (rc != 0 || n > cap) {
    plat_free(bytes);
    return err_reply;
  }
  if (n == 0) {
    plat_free(bytes);
    return 0;
  }
  std::memset(bytes + n, 0, cap + payload_zero_tail - n);
  out.reset(bytes, n);
  return static_cast<int>(n);
}

}  // namespace vz
