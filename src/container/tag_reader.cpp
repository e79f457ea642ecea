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
  // A writer holds the document exclusively while it rewrites it.
  if (plat_try_lock(f, plat_lock::shared) == lock_busy) return QVR_ERR_BUSY;

  tag_block tag{};
  bool opened = false;
  if (read_tag_header(f, &tag, key, &opened) != 0) return -2;
  if (!opened) return -9;  // another header key, or no tag of ours: no key is guessed
  md5_digest digest;
  std::uint64_t size = 0;
  {
    chunk_reader in(f);
    int rc = content_digest(in, tag_file_key(tag), digest, size);
    if (rc < 0) return rc;
  }
  f.close();

  if (check_content(tag, digest, size) != 0) return -1;
  std::memcpy(&record_out, tag.data(), sizeof record_out);
  record_out.filesize = load_be32(tag.data() + tag_filesize_offset);
  return 0;
}

}  // namespace vz
