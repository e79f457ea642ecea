// Every result code of the library, said in words.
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
  open,  // the container layer's streaming reader: no export of its own
};

// What went wrong, for a negative result of o.
std::string describe(op o, int code);

// The words for a command the server refused with its own one-line reason
// (see server_reason); about is what the command named (a report's name).
std::string describe_refusal(op o, const std::string& reason, const std::string& about);

// What a user whose session ended is told to run.
inline constexpr const char* login_again = "qvr login --online";

// True for the results that mean the SSH client did not bring a reply.
bool is_connection_failure(int code);

}  // namespace qvr
