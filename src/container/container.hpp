// Container layer: the protected file container (format.hpp: header, tag
// block, chunks), its readers and its writer, file and device identifiers,
// and operation thumbprints. This header is all that the layers above see;
// every function checks nothing a caller in the library cannot get wrong
// (null pointers are the exports' to refuse) and returns the cause of a
// failure (the api layer's table gives each export's number for it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "records/records.hpp"
#include "records/status.hpp"
#include "vizedururid.h"

namespace vz {

class plat_file;

// Each of the container calls leaves no content key behind in the cipher
// backend when it returns.

// Progress of a long call on a file: `done` of `total` units of work, from
// the calling thread, after every piece read or copied (tens of KiB to a few
// MiB). A call that reads the file more than once counts every pass in the
// total. The exports pass none. It answers true to go on; false asks the
// call to stop (status::stopped), which it does at its next piece, except
// while a document is being overwritten: a copy-back always runs to its end.
using container_progress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// The file identifier of the file at path (see qvrapi_file_identify) into
// ident_out (QVR_IDENT_SIZE bytes).
status container_file_identify(const char* path, char* ident_out,
                               const container_progress* progress = nullptr);
// The device identifier of a device string (see qvrapi_device_identify).
void container_device_identify(std::string_view device, char* ident_out);
// The record of a container after checking its content against the tag
// (see qvrapi_file_readtag).
status container_readtag(const char* path, file_record& record_out,
                         const container_progress* progress = nullptr);
// Wraps a plain document or re-keys a container in place (see
// qvrapi_file_writetag); on success *wrapped, when given, tells which.
status container_writetag(const char* path, const file_record& record, bool* wrapped = nullptr,
                          const container_progress* progress = nullptr);

// Turns a container back into its plain document in place, through the
// tag writer's one path (lock, temporary file, change check, copy-back,
// the temporary file kept when the copy-back failed): ok, not_container for
// a plain file, or the tag writer's causes.
status container_unwrap(const char* path, const container_progress* progress = nullptr);

// What a scan tells of one file, in one pass: its identifier (ident_out,
// QVR_IDENT_SIZE bytes) and, for a container (is_container), its record as
// container_readtag gives it. The file is one the caller opened for reading
// (a regular file, checked to be the one it meant), so that what is read
// is what was opened, whatever its path names by now. The causes of
// identify and readtag.
status container_examine(const plat_file& f, char* ident_out, bool& is_container,
                         file_record& record_out);

// Receives plain content in order; 0 to go on, negative to stop the call.
using container_sink = std::function<int(std::span<const std::uint8_t> plain)>;
// Streams the plain content of a container to sink, in pieces of at most
// 4096 bytes, after the whole content was checked against the tag: nothing
// reaches the sink from a container that does not verify. The content is
// checked again as it is streamed; a container that changed in between
// fails at the end. record_out, when given, gets the record as
// container_readtag gives it. Returns ok; open_failed; content_mismatch
// (also when it changed while it was streamed); container_readtag's other
// causes; write_failed when the sink stopped the call.
status container_open(const char* path, const container_sink& sink,
                      file_record* record_out = nullptr,
                      const container_progress* progress = nullptr);

// ---- Operation thumbprints ----
// An MD5 digest of who did what to which document, interleaved with the
// client's clock so the time can be read back out (the layout and
// thumbprint_time are in records.hpp: reading a time needs no digest).
static_assert(thumbprint_digits + 1 == QVR_THUMBPRINT_SIZE);
// 40 lowercase hex digits and a NUL.
using thumbprint_text = std::array<char, thumbprint_digits + 1>;

// The thumbprint of `operation` by `username` on the file `ident` at the
// 32-bit calendar time `when` (seconds since the epoch, UTC).
thumbprint_text thumbprint_make(std::int32_t when, std::string_view username, int operation,
                                std::string_view ident);

}  // namespace vz
