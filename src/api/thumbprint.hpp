// Operation thumbprints: an MD5 digest of who did what to which document,
// interleaved with the client's clock so the time can be read back out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

#include "vizedururid.h"

namespace vz {

inline constexpr std::size_t thumbprint_raw_size = 20;
inline constexpr std::size_t thumbprint_digits = 2 * thumbprint_raw_size;
// 40 lowercase hex digits and a NUL.
using thumbprint_text = std::array<char, thumbprint_digits + 1>;

// The thumbprint of `operation` by `username` on the file `ident` at the
// 32-bit calendar time `when` (seconds since the epoch, UTC).
thumbprint_text thumbprint_make(std::int32_t when, std::string_view username, int operation,
                                std::string_view ident);

// The time stored in a thumbprint; nothing when the text is not exactly 40
// lowercase hex digits.
std::optional<std::int32_t> thumbprint_time(std::string_view thumbprint);

// qvrapi_operation_thumbprint with the clock reading passed in.
int operation_thumbprint_at(const char* host, const char* port, const login_record* login,
                            const file_record* record, int operation, char* thumbprint_out,
                            std::time_t now);

}  // namespace vz
