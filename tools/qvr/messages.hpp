// Every result code of the library, said in words: the companion library's
// own (qvrx_strerror).
#pragma once

#include <string>

namespace qvr {

// The export a result came from: the same number means different things in
// different exports.
enum class op {
  login,
  generate_id,
  query_file,
  query_device,
  list_files,
  wipe_file,
  list_devices,
  wipe_devices,
  thumbprint,
  set_config,
  get_config,
  report,
  pack,
  unpack,
  file_identify,
  device_identify,
  readtag,
  writetag,
  // The companion's.
  open,
  open_to_file,
  unwrap,
  scan,
};

// What went wrong, for a negative result of o.
std::string describe(op o, int code);

// True for the results that mean the SSH client did not bring a reply.
bool is_connection_failure(int code);

}  // namespace qvr
