// The public header compiles as C++98 (no layout checks there: those need
// C++11).
#include "vizedururid.h"
#include "vizedururid_ext.h"

int header_cxx98_record_size() {
  return static_cast<int>(sizeof(file_record)) + QVR_THUMBPRINT_SIZE;
}
