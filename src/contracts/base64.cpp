// Base64 block decoding for reply payloads. Hand-written rather than
// EVP_DecodeUpdate so that the capacity check sits in the single pass over
// the text: replies run to many MiB and the output buffer is sized by the
// caller, so no byte may land past it, whatever the text holds.
#include <array>

#include "contracts/contracts.hpp"

namespace vz {

namespace {

// Sextet values 0..63; everything else has the top bit set so that one OR
// over four lookups tells whether a quad is plain data.
constexpr std::uint8_t b64_space = 0x80;
constexpr std::uint8_t b64_pad = 0x81;
constexpr std::uint8_t b64_bad = 0xff;

constexpr std::array<std::uint8_t, 256> b64_make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = b64_bad;
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[c] = b64_space;
  t['='] = b64_pad;
  return t;
}

constexpr std::array<std::uint8_t, 256> b64_table = b64_make_table();

struct b64_sink {
  std::uint8_t* out;
  std::size_t cap;
  std::size_t used;

  // Emits the top `n` of the three bytes in `v`; false when they do not all
  // fit (as many as fit are written).
  bool put(std::uint32_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (used == cap) return false;
      out[used++] = static_cast<std::uint8_t>(v >> (16 - 8 * i));
    }
    return true;
  }
};

}  // namespace

int base64_decoder::feed(std::string_view text, std::span<std::uint8_t> out, std::size_t& used) {
  if (failed_ || used > out.size()) return failed_ = true, -1;
  b64_sink sink{out.data(), out.size(), used};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  int rc = 0;

  while (p < end) {
    if (pads_ > 0) {
      // After the first '=': only more padding and white space.
      const std::uint8_t t = b64_table[*p++];
      if (t == b64_pad) {
        ++pads_;
      } else if (t != b64_space) {
        rc = -1;
        break;
      }
      continue;
    }
    if (n_ == 0) {
      // Fast path: whole quads of data while three bytes surely fit.
      while (end - p >= 4 && sink.cap - sink.used >= 3) {
        const std::uint32_t a = b64_table[p[0]], b = b64_table[p[1]], c = b64_table[p[2]],
                            d = b64_table[p[3]];
        if ((a | b | c | d) & 0x80) break;
        const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
        std::uint8_t* o = sink.out + sink.used;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
        sink.used += 3;
        p += 4;
      }
      if (p == end) break;
    }
    const std::uint8_t t = b64_table[*p++];
    if (t < 64) {
      acc_ = acc_ << 6 | t;
      if (++n_ == 4) {
        if (!sink.put(acc_, 3)) {
          rc = -1;
          break;
        }
        acc_ = 0;
        n_ = 0;
      }
    } else if (t == b64_space) {
      continue;
    } else if (t == b64_pad) {
      // "xx==" or "xxx=": one or two bytes, then the text must end.
      if (n_ < 2 || !sink.put(acc_ << (6 * (4 - n_)), static_cast<std::size_t>(n_ - 1))) {
        rc = -1;
        break;
      }
      missing_ = 4 - n_;
      pads_ = 1;
      acc_ = 0;
      n_ = 0;
    } else {
      rc = -1;
      break;
    }
  }
  used = sink.used;
  if (rc != 0) failed_ = true;
  return rc;
}

int base64_decoder::finish(std::span<std::uint8_t> out, std::size_t& used) {
  if (failed_ || used > out.size()) return failed_ = true, -1;
  int rc = 0;
  if (pads_ > 0) {
    if (pads_ != missing_) rc = -1;
  } else if (n_ == 1) {
    rc = -1;  // a single stray sextet cannot encode a byte
  } else if (n_ > 1) {
    // A last group left without its padding is taken as if it were padded.
    b64_sink sink{out.data(), out.size(), used};
    if (!sink.put(acc_ << (6 * (4 - n_)), static_cast<std::size_t>(n_ - 1))) rc = -1;
    used = sink.used;
  }
  n_ = 0;
  if (rc != 0) failed_ = true;
  return rc;
}

int base64_decode(std::span<std::uint8_t> out, std::size_t& length, std::string_view text) {
  if (length > out.size()) {
    length = 0;
    return contract_failed;
  }
  base64_decoder d;
  std::size_t used = 0;
  std::span<std::uint8_t> room = out.first(length);
  int rc = d.feed(text, room, used);
  if (rc == 0) rc = d.finish(room, used);
  length = used;
  return rc;
}

}  // namespace vz
