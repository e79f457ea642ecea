// Buffered chunk reading and writing.
#include <algorithm>
#include <new>

#include "format.hpp"
#include "records/records.hpp"

namespace vz {

// Moves length-prefixed chunks between a file and memory, with one buffer on each side. read_chunk
// takes a length word and then the content from chunk_reader, which refills its buffer only once
// it is used up; write_chunk passes both to chunk_writer, which gathers them until the next piece
// does not fit. The writer has no flush on destruction, so its caller must end with flush().
chunk_reader::chunk_reader(const plat_file& f, progress_meter* meter)
    : f_(f), buf_(new (std::nothrow) std::uint8_t[capacity]), meter_(meter) {
  if (meter_) {
    std::int64_t at = plat_seek(f_, 0, plat_whence::current);
    offset_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
  }
}

std::size_t chunk_reader::read(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (pos_ == len_) {
      if (eof_ || error_ || !buf_) break;
      std::int64_t n = plat_read(f_, {buf_.get(), capacity});
      if (n <= 0) {
        (n < 0 ? error_ : eof_) = true;
        break;
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      if (meter_) {
        offset_ += len_;
        // A stop only bars the next refill; the bytes just read are still handed out, which is why
        // callers test error().
        if (!meter_->at(offset_)) error_ = true;
      }
    }
    std::size_t take = std::min(out.size() - done, len_ - pos_);
    std::copy_n(buf_.get() + pos_, take, out.data() + done);
    pos_ += take;
    done += take;
  }
  return done;
}

int read_chunk(chunk_reader& in, std::span<std::uint8_t> buffer) {
  // Bytes of the length word that are not there count as zero, so the end of
  // the file at a chunk boundary ends the sequence.
  std::array<std::uint8_t, 2> word{};
  // A lone last byte 0x01 reads as length 256, and the missing content then gives chunk_cut.
  in.read(word);
  // A read error is no end of the sequence: the content would come out short.
  if (in.error()) return chunk_cut;
  std::size_t length = load_be16(word.data());
  if (length == 0) return 0;
  if (length > buffer.size()) return chunk_too_long;
  if (in.read(buffer.first(length)) != length) return chunk_cut;
  return static_cast<int>(length);
}

chunk_writer::chunk_writer(const plat_file& f)
    : f_(f), buf_(new (std::nothrow) std::uint8_t[capacity]) {}

void chunk_writer::written(std::size_t n) {
  offset_ += n;
  if (offset_ - handed_off_ >= writeback_window) {
    plat_start_writeback(f_, handed_off_, offset_ - handed_off_);
    handed_off_ = offset_;
  }
}

int chunk_writer::flush() {
  if (!ok()) return chunk_cut;
  if (len_ > 0) {
    if (plat_write_all(f_, {buf_.get(), len_}) != 0) {
      failed_ = true;
    } else {
      written(len_);
    }
  }
  len_ = 0;
  return failed_ ? chunk_cut : 0;
}

int chunk_writer::write(std::span<const std::uint8_t> data) {
  if (!ok()) return chunk_cut;
  // With 262000 bytes held, 4096 more would pass 262144, so the held bytes go out first and the
  // new ones start the buffer.
  if (len_ + data.size() > capacity && flush() != 0) return chunk_cut;
  // Too big to buffer at all; the flush above has emptied the buffer, so writing directly keeps
  // the order.
  if (data.size() > capacity) {
    if (plat_write_all(f_, data) != 0) {
      failed_ = true;
      return chunk_cut;
    }
    written(data.size());
    return 0;
  }
  std::copy(data.begin(), data.end(), buf_.get() + len_);
  len_ += data.size();
  return 0;
}

int write_chunk(chunk_writer& out, std::span<const std::uint8_t> data) {
  // Empty data passes and writes a zero length word, which read_chunk takes as the end of the
  // sequence.
  if (data.size() > 0xffff) return chunk_too_long;
  std::array<std::uint8_t, 2> word;
  store_be16(word.data(), static_cast<std::uint16_t>(data.size()));
  if (out.write(word) != 0 || out.write(data) != 0) return chunk_cut;
  return static_cast<int>(data.size());
}

}  // namespace vz
