#include "vizedururid.h"

// Reserved for the service's upload call, which has no behaviour yet.
extern "C" int qvrapi_upload(void) { return 0; }
