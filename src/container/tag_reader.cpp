// The tag reader: a container's record, after its content was checked
// against the identifier in its tag.
#include <algorithm>
#include <cstring>

#include "container.hpp"
#include "format.hpp"
#include "records/records.hpp"

namespace vz {

int container_readtag(const char* path, file_record& record_out) {
  const forget_keys_on_return forget;
  const crypt_key* key = crypt_ready();
  if (!key) return QVR_ERR_NO_HEADER_KEY;
  plat_file f = plat_open(path, open_read | open_regular);
  if (!f.is_open()) return -1;

  tag_block tag{};
  if (read_tag_header(f, &tag, key) != 0) return -2;
  md5_digest digest;
  {
    chunk_reader in(f);
    int rc = content_digest(in, tag_file_key(tag), digest);
    if (rc < 0) return rc;
  }
  f.close();

  std::uint32_t filesize = load_be32(tag.data() + tag_filesize_offset);
  ident_text ident = format_ident("F0", digest, static_cast<std::uint8_t>(filesize));
  if (!std::equal(ident.begin(), ident.end(),
                  reinterpret_cast<const char*>(tag.data() + tag_ident_offset)))
    return -1;
  std::memcpy(&record_out, tag.data(), sizeof record_out);
  record_out.filesize = filesize;
  return 0;
}

}  // namespace vz
