// The journal export with the clock reading passed in, for tests.
#pragma once

#include <ctime>

#include "vizedururid.h"

namespace vz {

// qvrapi_operation_thumbprint at the calendar time `now`.
int operation_thumbprint_at(const char* host, const char* port, const login_record* login,
                            const file_record* record, int operation, char* thumbprint_out,
                            std::time_t now);

}  // namespace vz
