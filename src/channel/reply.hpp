// The reply parser: finds the reply header in the client's output and
// decodes the base64 text up to the terminator as it arrives, so that only
// the decoded payload is held. Fed the output block by block, in whatever
// pieces the pipe delivers; it knows no process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "channel.hpp"
#include "contracts/contracts.hpp"
#include "records/status.hpp"

namespace vz {

// The header, its number and its line feed must lie within this many bytes
// of the start of the output; also the size of one read.
inline constexpr std::size_t reply_window = 40960;
inline constexpr std::string_view reply_header = "response from zkqvrctl(";
// Zero bytes that follow every decoded payload.
inline constexpr std::size_t payload_zero_tail = 8;

// A byte buffer on the platform heap that grows geometrically with what is
// appended, never beyond the limit it is given.
class reply_buffer {
 public:
  reply_buffer() = default;
  ~reply_buffer() { clear(); }
  reply_buffer(const reply_buffer&) = delete;
  reply_buffer& operator=(const reply_buffer&) = delete;

  // Appends bytes; false when memory ran out (nothing appended then).
  // size() + bytes.size() must not exceed limit.
  bool append(std::span<const std::uint8_t> bytes, std::size_t limit);
  void clear();

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class reply_parser {
 public:
  enum class status {
    more,    // give it the next block
    done,    // the reply is complete; stop reading
    failed,  // the output cannot hold a valid reply; stop reading
  };

  // The next block of output. After done or failed, blocks are ignored.
  status feed(std::span<const std::uint8_t> block);
  status feed(std::string_view block) {
    return feed({reinterpret_cast<const std::uint8_t*>(block.data()), block.size()});
  }

  // Called once the reply is done or the output has ended: hands what was
  // decoded to out (a declared 0: out empty). Returns ok, no_reply (also
  // when fewer bytes than declared were decoded) or no_memory (for the
  // payload).
  ::vz::status finish(payload& out);

  ~reply_parser();
  reply_parser() = default;
  reply_parser(const reply_parser&) = delete;
  reply_parser& operator=(const reply_parser&) = delete;

 private:
  status fail(::vz::status cause);
  status feed_body(std::span<const std::uint8_t> bytes);
  status scan_header();
  bool decode(std::span<const std::uint8_t> text);
  bool reserve(std::size_t capacity);

  enum class phase { header, body, complete, failed };
  phase phase_ = phase::header;
  ::vz::status error_ = ::vz::status::ok;
  reply_buffer header_;               // output up to the header's line feed
  std::size_t scan_ = 0;              // where the next header search resumes
  std::size_t header_at_ = SIZE_MAX;  // offset of the header, once found
  std::size_t declared_ = 0;          // N
  std::size_t limit_ = 0;             // most text taken: 2N+8 bytes
  std::size_t text_seen_ = 0;         // text taken so far
  bool after_lf_ = false;             // the last byte taken was a line feed
  bool text_ended_ = false;           // a NUL ended the text; the rest is not decoded
  base64_decoder decoder_;
  std::uint8_t* out_ = nullptr;  // decoded bytes (plat heap), capacity_ + the zero tail
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
};

}  // namespace vz
