// The tag block's content key and the sealed header that protects the tag.
#include <algorithm>

#include "format.hpp"
#include "records/records.hpp"

namespace vz {

crypt_key tag_file_key(const tag_block& tag) {
  crypt_key key;
  std::copy_n(tag.begin() + tag_key_offset, key.size(), key.begin());
  return key;
}

// Changes only the block in memory; the new key reaches a file once seal_tag_header runs on it.
void tag_set_file_key(tag_block& tag, const crypt_key& key) {
  std::copy(key.begin(), key.end(), tag.begin() + tag_key_offset);
}

// Returns how many bytes of out to write, or the cipher's negative code; wrap_plain needs the same
// count from both its calls.
std::int64_t seal_tag_header(const tag_block& tag, const crypt_key& key,
                             std::span<std::uint8_t, tag_header_size + tag_max> out) {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  std::size_t length = tag_max;
  int rc = crypt_enc(tag, out.subspan(tag_header_size, tag_max), length, key);
  if (rc < 0) return rc;
  md5_digest digest;
  // Hashing the ciphertext lets read_tag_header recognise a container without any key.
  alg_md5_buffer(out.subspan(tag_header_size, length), digest);
  store_be16(out.data(), static_cast<std::uint16_t>(length));
  std::copy(digest.begin(), digest.end(), out.begin() + 2);
  return static_cast<std::int64_t>(tag_header_size + length);
}

}  // namespace vz
