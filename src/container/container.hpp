// Container layer: the protected file container (format.hpp: header, tag
// block, chunks), its readers and its writer, file and device identifiers,
// and operation thumbprints. This header is all that the layers above see;
// every function checks nothing a caller in the library cannot get wrong
// (null pointers are the exports' to refuse) and returns the export's codes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vizedururid.h"

namespace vz {

// Each of the container calls leaves no content key behind in the cipher
// backend when it returns.

// The file identifier of the file at path (see qvrapi_file_identify) into
// ident_out (QVR_IDENT_SIZE bytes).
int container_file_identify(const char* path, char* ident_out);
// The device identifier of a device string (see qvrapi_device_identify).
void container_device_identify(std::string_view device, char* ident_out);
// The record of a container after checking its content against the tag
// (see qvrapi_file_readtag).
int container_readtag(const char* path, file_record& record_out);
// Wraps a plain document or re-keys a container in place (see
// qvrapi_file_writetag).
int container_writetag(const char* path, const file_record& record);

// ---- Operation thumbprints ----
// An MD5 digest of who did what to which document, interleaved with the
// client's clock so the time can be read back out.
inline constexpr std::size_t thumbprint_raw_size = 20;
inline constexpr std::size_t thumbprint_digits = 2 * thumbprint_raw_size;
static_assert(thumbprint_digits + 1 == QVR_THUMBPRINT_SIZE);
// 40 lowercase hex digits and a NUL.
using thumbprint_text = std::array<char, thumbprint_digits + 1>;

// The thumbprint of `operation` by `username` on the file `ident` at the
// 32-bit calendar time `when` (seconds since the epoch, UTC).
thumbprint_text thumbprint_make(std::int32_t when, std::string_view username, int operation,
                                std::string_view ident);

// The time stored in a thumbprint; nothing when the text is not exactly 40
// lowercase hex digits.
std::optional<std::int32_t> thumbprint_time(std::string_view thumbprint);

}  // namespace vz
