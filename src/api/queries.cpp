// Record queries and wipe commands: one command each, a reply of fixed-size
// records copied to the caller with their big-endian fields converted.
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "channel/channel.hpp"
#include "guard.hpp"
#include "record_reply.hpp"
#include "records/records.hpp"

namespace vz {

namespace {

// Shared precondition of the calls that send a login. Each must test it before dereferencing login
// to build its command.
bool args_ok(const char* host, const char* port, const login_record* login) {
  return host != nullptr && port != nullptr && login != nullptr;
}

// Converts the three numeric fields in place from big-endian. It must run exactly once per record,
// since on a little-endian host a second pass would swap the bytes back.
void file_record_to_host(file_record& r) {
  r.copyno = be32s(r.copyno);
  r.filesize = be32(r.filesize);
  r.aux_value = be32s(r.aux_value);
}

}  // namespace

}  // namespace vz

using vz::command;
using vz::payload;

using vz::outcome;
using vz::status;

// Sends the path in quotes and lets fetch_records check, cap and copy the reply. Argument errors
// found here send nothing.
static outcome list_files_impl(const char* host, const char* port, const login_record* login,
                               const char* path, file_record* records_out, int max) {
  if (!vz::args_ok(host, port, login) || path == nullptr) return status::refused;
  command cmd;
  cmd.auth(*login).lit("query localfile \"").val(path).lit("\"");
  outcome got = vz::fetch_records(host, port, cmd, records_out, max);
  // A failed fetch leaves value at 0, so the loop does not touch records_out. With 5 records in
  // the reply and room for 3, value is 3 and just those three are converted.
  for (int i = 0; i < got.value; ++i) vz::file_record_to_host(records_out[i]);
  return got;
}

// Fetches a single record without fetch_records, because a reply holding several records must be
// an error here, not be cut to the first one.
static status query_file_impl(const char* host, const char* port, const login_record* login,
                              const char* ident, file_record* record_out) {
  if (!vz::args_ok(host, port, login) || ident == nullptr || record_out == nullptr) {
    return status::refused;
  }
  command cmd;
  cmd.auth(*login).lit("query filewithident ").val(ident);
  payload p;
  status rc = vz::remote_call(host, port, cmd, p);
  if (rc != status::ok) return rc;
  // A caller that must tell "not found" from "found" has to preset record_out, as both give 0.
  if (p.empty()) return status::ok;  // no record: record_out stays as it was
  if (p.size() != sizeof(file_record)) {
    // Traces the received and expected sizes and then the reply itself, which may be a message in
    // place of a record.
    vz::trace_line(std::to_string(p.size()) + " vs " + std::to_string(sizeof(file_record)));
    vz::trace_line(p.text());
    return status::reply_shape;
  }
  std::memcpy(record_out, p.data(), sizeof(file_record));
  vz::file_record_to_host(*record_out);
  return status::ok;
}

// Returns a list of whatever length the server sends, with no cap from the caller. No login goes
// into this command, and list_out is written only on success.
static outcome query_device_impl(const char* host, const char* port, const char* device,
                                 file_record** list_out) {
  if (host == nullptr || port == nullptr || device == nullptr || list_out == nullptr) {
    return status::refused;
  }
  command cmd;
  cmd.lit("query device ").val(device);
  payload p;
  status rc = vz::remote_call(host, port, cmd, p);
  if (rc != status::ok) return rc;
  // Checked before the buffer is handed over, so on this error p still owns it and list_out keeps
  // its old value.
  if (p.size() % sizeof(file_record) != 0) return status::reply_shape;
  std::size_t n = p.size() / sizeof(file_record);
  // The records keep the server's byte order; the caller frees the list.
  *list_out = n == 0 ? nullptr : reinterpret_cast<file_record*>(p.release());
  return outcome::count(static_cast<int>(n));
}

// Same path as list_files_impl, with one numeric field to convert per record.
static outcome list_devices_impl(const char* host, const char* port, const login_record* login,
                                 device_record* devices_out, int max) {
  if (!vz::args_ok(host, port, login)) return status::refused;
  command cmd;
  cmd.auth(*login).lit("query localdev");
  outcome got = vz::fetch_records(host, port, cmd, devices_out, max);
  // The bound is the number copied, not max: entries past it were not filled and must not be
  // swapped.
  for (int i = 0; i < got.value; ++i) {
    devices_out[i].dev_value = vz::be32s(devices_out[i].dev_value);
  }
  return got;
}

// Uses devices in both directions: names and arguments are read from it to build the command, then
// records from the reply overwrite it from the start.
static outcome wipe_devices_impl(const char* host, const char* port, const login_record* login,
                                 int action, device_record* devices, int count) {
  if (!vz::args_ok(host, port, login) || count < 0) return status::refused;
  // A null list is fine with a count of 0; the command then goes out with no device named.
  if (devices == nullptr && count > 0) return status::refused;
  // An action outside 1 to 3 is refused before anything is sent, so verb is set whenever the
  // command is built.
  std::string_view verb;
  switch (action) {
    case 1:
      verb = "wipe ";
      break;
    case 2:
      verb = "progress ";
      break;
    case 3:
      verb = "cancel ";
      break;
    default:
      return status::refused;
  }
  // The verb ends with a space and each device starts with one: two spaces
  // between them, as the server expects.
  command cmd;
  cmd.auth(*login).lit("cmd wipe dev ").lit(verb);
  // Action 2 with one device named sda and wipe_arg 3 gives "cmd wipe dev progress  sda:3" after
  // the login part. The loop has to finish before the fetch, which reuses the same array.
  for (int i = 0; i < count; ++i) {
    cmd.lit(" ").val(vz::text_field(devices[i].devname)).lit(":").num(devices[i].wipe_arg);
  }
  // Passing count as the capacity keeps a longer reply from running past the caller's array.
  outcome copied = vz::fetch_records(host, port, cmd, devices, count);
  for (int i = 0; i < copied.value; ++i) devices[i].wipe_state = vz::be32s(devices[i].wipe_state);
  return copied;
}

// Sends one command and returns the number in the reply as it is. A negative answer therefore
// shares its range with the library's own codes, which is why returns_server_number lists this
// export.
static outcome wipe_file_impl(const char* host, const char* port, const login_record* login,
                              const char* path) {
  if (!vz::args_ok(host, port, login) || path == nullptr) return status::refused;
  command cmd;
  cmd.auth(*login).lit("cmd wipe file ").val(path);
  payload p;
  status rc = vz::remote_call(host, port, cmd, p);
  if (rc != status::ok) return rc;
  // Wrapping the number as a count makes api_guard skip the table, so a server's -1 reaches the
  // caller as -1.
  return outcome::count(vz::payload_number(p));  // 0 for an empty payload
}

extern "C" QVR_API int QVR_CALL qvrapi_list_files(const char* host, const char* port,
                                                  const login_record* login, const char* path,
                                                  file_record* records_out, int max) {
  return vz::api_guard(vz::export_id::list_files,
                       [&] { return list_files_impl(host, port, login, path, records_out, max); });
}

extern "C" QVR_API int QVR_CALL qvrapi_query_file(const char* host, const char* port,
                                                  const login_record* login, const char* ident,
                                                  file_record* record_out) {
  return vz::api_guard(vz::export_id::query_file,
                       [&] { return query_file_impl(host, port, login, ident, record_out); });
}

extern "C" QVR_API int QVR_CALL qvrapi_query_device(const char* host, const char* port,
                                                    const char* device, file_record** list_out) {
  return vz::api_guard(vz::export_id::query_device,
                       [&] { return query_device_impl(host, port, device, list_out); });
}

extern "C" QVR_API int QVR_CALL qvrapi_list_devices(const char* host, const char* port,
                                                    const login_record* login,
                                                    device_record* devices_out, int max) {
  return vz::api_guard(vz::export_id::list_devices,
                       [&] { return list_devices_impl(host, port, login, devices_out, max); });
}

extern "C" QVR_API int QVR_CALL qvrapi_wipe_devices(const char* host, const char* port,
                                                    const login_record* login, int action,
                                                    device_record* devices, int count) {
  return vz::api_guard(vz::export_id::wipe_devices, [&] {
    return wipe_devices_impl(host, port, login, action, devices, count);
  });
}

extern "C" QVR_API int QVR_CALL qvrapi_wipe_file(const char* host, const char* port,
                                                 const login_record* login, const char* path) {
  return vz::api_guard(vz::export_id::wipe_file,
                       [&] { return wipe_file_impl(host, port, login, path); });
}
