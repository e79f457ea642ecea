#include "vizedururid.h"

// Reserved for the service's upload call, which has no behaviour yet.
extern "C" QVR_API int QVR_CALL qvrapi_upload(void) { return QVR_OK; }
