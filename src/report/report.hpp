// The report job: the server produces a report, the client fetches it in
// pieces through the command channel into a local file and has the server
// delete its copy. The job knows the commands and where the file goes; the
// channel below it only carries them. This header is all that the layers
// above see.
#pragma once

#include <cstdint>
#include <string_view>

#include "records/status.hpp"
#include "vizedururid.h"

namespace vz {

inline constexpr int report_piece = 65536;
inline constexpr std::uint64_t report_size_max = std::uint64_t{4} << 30;  // 4 GiB

// The whole job: asks the server for `report` ("query report"), then
// download_report_file with the path it names. no_report when the server
// names no path or one that cannot go into the later commands (nothing local
// touched); otherwise what download_report_file returns.
status download_report(const char* host, const char* port, const login_record& login,
                       const char* report, const char* local_path);

// The download after the server produced the report: fetches the server's
// file remote_path (asked for by its name after the last "/") in pieces of
// report_piece bytes, until a fetch returns an empty payload, into a new file
// beside local_path (created exclusively, links never followed, owner-write
// access), flushes it and renames it over local_path; then has the server
// delete its copy ("cmd unlink"), only after that empty reply (a reply cut
// short is the channel's no_reply, never an empty one). Until the rename the
// previous local_path stays as it was. Returns ok; report_missing when the
// new file cannot be created or local_path is not there to be read and
// written afterwards (the server keeps its copy); piece_too_long for a piece
// larger than asked for; piece_after_short for a piece after one shorter than
// asked for (the end of the file, after which only an empty reply may come);
// report_too_large for a report over max_size bytes; report_write_failed
// when it cannot be written, flushed or put in place; refused when the name
// holds a forbidden character; remote_call's cause when a command fails. Any
// failure before the delete removes only the new file; a failed delete keeps
// the complete report in place.
status download_report_file(const char* host, const char* port, const login_record& login,
                            std::string_view remote_path, const char* local_path,
                            std::uint64_t max_size = report_size_max);

}  // namespace vz
