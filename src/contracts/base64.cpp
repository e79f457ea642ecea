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
constexpr std::uint8_t pem_space = 0x80;
constexpr std::uint8_t pem_pad = 0x81;
constexpr std::uint8_t pem_bad = 0xff;

constexpr std::array<std::uint8_t, 256> pem_make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = pem_bad;
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) t[c] = pem_space;
  t['='] = pem_pad;
  return t;
}

constexpr std::array<std::uint8_t, 256> pem_table = pem_make_table();

struct pem_sink {
  std::uint8_t* out;
  std::size_t cap;
  std::size_t used = 0;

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

// After the first '=': the group needs `missing` pad characters in all, and
// only white space may follow.
bool pem_finish_padding(const unsigned char* p, const unsigned char* end, int missing) {
  int pads = 1;
  for (; p < end; ++p) {
    const std::uint8_t t = pem_table[*p];
    if (t == pem_pad) {
      ++pads;
    } else if (t != pem_space) {
      return false;
    }
  }
  return pads == missing;
}

}  // namespace

int DecodePEMBlock(std::span<std::uint8_t> out, std::size_t& length, std::string_view text) {
  if (length > out.size()) {
    length = 0;
    return -1;
  }
  pem_sink sink{out.data(), length};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  std::uint32_t acc = 0;  // sextets of the group being collected
  int n = 0;              // how many
  int rc = 0;

  while (p < end) {
    if (n == 0) {
      // Fast path: whole quads of data while three bytes surely fit.
      while (end - p >= 4 && sink.cap - sink.used >= 3) {
        const std::uint32_t a = pem_table[p[0]], b = pem_table[p[1]], c = pem_table[p[2]],
                            d = pem_table[p[3]];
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
    const std::uint8_t t = pem_table[*p++];
    if (t < 64) {
      acc = acc << 6 | t;
      if (++n == 4) {
        if (!sink.put(acc, 3)) {
          rc = -1;
          break;
        }
        acc = 0;
        n = 0;
      }
    } else if (t == pem_space) {
      continue;
    } else if (t == pem_pad) {
      // "xx==" or "xxx=": one or two bytes, then the text must end.
      if (n < 2 || !pem_finish_padding(p, end, 4 - n)) {
        rc = -1;
      } else if (!sink.put(acc << (6 * (4 - n)), static_cast<std::size_t>(n - 1))) {
        rc = -1;
      }
      n = 0;
      break;
    } else {
      rc = -1;
      break;
    }
  }
  // A last group left without its padding is taken as if it were padded;
  // a single stray sextet cannot encode a byte.
  if (rc == 0 && n == 1) rc = -1;
  if (rc == 0 && n > 1 && !sink.put(acc << (6 * (4 - n)), static_cast<std::size_t>(n - 1))) {
    rc = -1;
  }
  length = sink.used;
  return rc;
}

}  // namespace vz
