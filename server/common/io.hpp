// Writing a whole buffer to a descriptor.
#pragma once

#include <string_view>

namespace zkq {

// Writes all of data, going on after interruptions; false on any failure.
bool write_all(int fd, std::string_view data);

}  // namespace zkq
