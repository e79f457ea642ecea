// Arbitrary bytes as a file: identify and readtag must fail cleanly or agree
// with each other, and the tag writer must round-trip whatever they accept.
// A plain file wrapped is a container of the same identifier whose tag
// holds the computed size and identifier; a container re-keyed keeps its
// record and identifier; a file the readers refuse is refused by the writer
// too, and left as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "contracts/contracts.hpp"
#include "fuzz_support.hpp"
#include "vizedururid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace f = vz::fuzz;
  static const std::string path = [] {
    ::setenv("QVR_HEADER_KEY", f::header_key, 1);
    return f::scratch_dir() + "/doc";
  }();
  // Random bytes almost never carry a matching header digest; put one in
  // so that the tag and chunk readers are reached (the seeds are whole
  // containers, which this leaves as they are).
  std::vector<std::uint8_t> file(data, data + size);
  if (file.size() >= 18) {
    std::size_t tag = (std::size_t{file[0]} << 8 | file[1]) % 4097;
    if (18 + tag <= file.size()) {
      vz::md5_digest d;
      vz::alg_md5_buffer(std::span(file).subspan(18, tag), d);
      std::memcpy(file.data() + 2, d.data(), d.size());
      file[0] = static_cast<std::uint8_t>(tag >> 8);
      file[1] = static_cast<std::uint8_t>(tag);
    }
  }
  f::write_bytes(path, file);

  char ident[40] = {0};
  file_record rec;
  int id_rc = qvrapi_file_identify(path.c_str(), ident);
  int tag_rc = qvrapi_file_readtag(path.c_str(), &rec);
  FUZZ_CHECK(id_rc == 0 || id_rc == -8 || id_rc == -9);
  FUZZ_CHECK(tag_rc == 0 || tag_rc == -1 || tag_rc == -2 || tag_rc == -8 || tag_rc == -9);
  // A verified tag names exactly the content identify computed.
  FUZZ_CHECK(tag_rc != 0 || (id_rc == 0 && std::memcmp(rec.ident, ident, sizeof ident) == 0));

  file_record mine;
  std::memset(&mine, 0x5A, sizeof mine);
  int w_rc = qvrapi_file_writetag(path.c_str(), &mine);
  const std::string after = f::read_bytes(path);
  const bool unchanged =
      after.size() == file.size() && std::memcmp(after.data(), file.data(), file.size()) == 0;
  FUZZ_CHECK(f::tree(f::scratch_dir()) ==
             (std::set<std::string>{"doc"}));  // no temporary file left
  if (id_rc != 0) {
    // Refused as identify refuses it, or first because the tag does not
    // open with the header key; either way untouched.
    FUZZ_CHECK((w_rc == id_rc || w_rc == -9) && unchanged);
    return 0;
  }
  char again[40] = {0};
  file_record now;
  if (w_rc == 1) {  // wrapped as plain: a container of the same content
    FUZZ_CHECK(tag_rc == -2 || tag_rc == -1);
    FUZZ_CHECK(qvrapi_file_identify(path.c_str(), again) == 0 && std::strcmp(again, ident) == 0);
    FUZZ_CHECK(qvrapi_file_readtag(path.c_str(), &now) == 0);
    FUZZ_CHECK(now.filesize == file.size() && std::memcmp(now.ident, ident, 40) == 0);
    FUZZ_CHECK(std::memcmp(now.filecode, mine.filecode, sizeof mine.filecode) == 0);
  } else if (w_rc == 0) {  // re-keyed: only a container that verifies
    FUZZ_CHECK(tag_rc == 0);
    FUZZ_CHECK(qvrapi_file_identify(path.c_str(), again) == 0 && std::strcmp(again, ident) == 0);
    FUZZ_CHECK(qvrapi_file_readtag(path.c_str(), &now) == 0);
    FUZZ_CHECK(std::memcmp(&now, &rec, sizeof rec) == 0);
    FUZZ_CHECK(after.size() == file.size() && !unchanged);
  } else {
    // A container that readtag refuses (its content no longer matches the
    // tag, say) is refused by re-keying with readtag's code, and left alone.
    FUZZ_CHECK(tag_rc < 0 && w_rc == tag_rc && unchanged);
  }
  return 0;
}
