// Reply parsing: header, declared length, base64 text, terminator, decoding.
#include "reply.hpp"

#include <algorithm>
#include <cstring>

#include "contracts/contracts.hpp"
#include "platform/platform.hpp"

namespace vz {

namespace {
constexpr std::size_t first_capacity = 4096;
constexpr ::vz::status err_reply = ::vz::status::no_reply;
constexpr ::vz::status err_memory = ::vz::status::no_memory;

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

void reply_buffer::clear() {
  plat_free(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

reply_parser::~reply_parser() { plat_free(out_); }

reply_parser::status reply_parser::fail(::vz::status cause) {
  phase_ = phase::failed;
  error_ = cause;
  header_.clear();
  plat_free(out_);
  out_ = nullptr;
  capacity_ = used_ = 0;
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
      std::size_t take = std::min(block.size(), reply_window - header_.size());
      if (!header_.append(block.first(take), reply_window)) return fail(err_memory);
      status st = scan_header();
      if (st != status::more) return st;
      if (phase_ == phase::header) {
        return header_.size() >= reply_window ? fail(err_reply) : status::more;
      }
      return take < block.size() ? feed_body(block.subspan(take)) : status::more;
    }
    case phase::body:
      return feed_body(block);
  }
  return status::failed;
}

bool reply_parser::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  // Doubling keeps the copies linear in what arrives (and large blocks are
  // remapped, not copied); never more than the declared length.
  std::size_t cap = std::max({capacity, capacity_ * 2, first_capacity});
  cap = std::min(cap, declared_);
  auto* grown = static_cast<std::uint8_t*>(plat_realloc(out_, cap + payload_zero_tail));
  if (grown == nullptr) return false;
  out_ = grown;
  capacity_ = cap;
  return true;
}

bool reply_parser::decode(std::span<const std::uint8_t> text) {
  if (text_ended_ || text.empty()) return true;
  // The text ends at its first NUL, as text does for the decoder.
  if (const void* nul = std::memchr(text.data(), '\0', text.size())) {
    text =
        text.first(static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - text.data()));
    text_ended_ = true;
  }
  // Four characters give at most three bytes; room for what this piece can
  // give (with a group carried over), never beyond the declared length,
  // which the decoder then enforces.
  std::size_t most = used_ + text.size() / 4 * 3 + 3;
  if (!reserve(std::min(most, declared_))) {
    fail(err_memory);
    return false;
  }
  std::string_view chars(reinterpret_cast<const char*>(text.data()), text.size());
  if (decoder_.feed(chars, {out_, capacity_}, used_) != 0) {
    fail(err_reply);
    return false;
  }
  return true;
}

reply_parser::status reply_parser::feed_body(std::span<const std::uint8_t> bytes) {
  // At most 2N+8 bytes of text, the terminator's dot included.
  std::size_t take = std::min(bytes.size(), limit_ - text_seen_);
  std::span<const std::uint8_t> seg = bytes.first(take);
  // The text ends at the first line feed directly followed by a dot, which
  // may arrive in the next block.
  std::size_t end = SIZE_MAX;
  if (after_lf_ && !seg.empty() && seg[0] == '.') {
    end = 0;
  } else {
    for (std::size_t i = 0; i + 1 < seg.size();) {
      const void* p = std::memchr(seg.data() + i, '\n', seg.size() - 1 - i);
      if (p == nullptr) break;
      std::size_t k = static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - seg.data());
      if (seg[k + 1] == '.') {
        end = k;
        break;
      }
      i = k + 1;
    }
  }
  if (end != SIZE_MAX) {
    if (!decode(seg.first(end))) return status::failed;
    phase_ = phase::complete;
    return status::done;
  }
  if (!decode(seg)) return status::failed;
  text_seen_ += take;
  if (!seg.empty()) after_lf_ = seg.back() == '\n';
  // Text beyond the limit without a terminator: more than N bytes can need.
  return take < bytes.size() ? fail(err_reply) : status::more;
}

reply_parser::status reply_parser::scan_header() {
  const std::uint8_t* data = header_.data();
  std::size_t size = header_.size();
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
    header_.clear();
    return status::done;
  }

  limit_ = 2 * declared_ + 8;
  phase_ = phase::body;
  const std::size_t body_at =
      static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - data) + 1;
  status st = feed_body({data + body_at, size - body_at});
  header_.clear();
  return st;
}

::vz::status reply_parser::finish(payload& out) {
  out.reset();
  if (phase_ == phase::failed) return error_;
  if (phase_ == phase::header) {  // the output ended before a whole header
    fail(err_reply);
    return err_reply;
  }
  if (declared_ == 0) return ::vz::status::ok;

  // The last group may still give up to two bytes.
  if (!reserve(std::min(used_ + 2, declared_))) {
    fail(err_memory);
    return err_memory;
  }
  if (decoder_.finish({out_, capacity_}, used_) != 0) {
    fail(err_reply);
    return err_reply;
  }
  // A reply cut short (a client that died after the header line, a lost
  // tail) is no reply: only the declared length in full is a payload.
  if (used_ != declared_) {
    fail(err_reply);
    return err_reply;
  }
  std::size_t n = used_;
  std::uint8_t* bytes = out_;
  out_ = nullptr;
  capacity_ = used_ = 0;
  phase_ = phase::failed;
  error_ = err_reply;  // a second finish finds nothing to decode
  // Give back what doubling reserved beyond the payload and its zero tail.
  if (auto* fitted = static_cast<std::uint8_t*>(plat_realloc(bytes, n + payload_zero_tail))) {
    bytes = fitted;
  }
  std::memset(bytes + n, 0, payload_zero_tail);
  out.reset(bytes, n);
  return ::vz::status::ok;
}

}  // namespace vz
