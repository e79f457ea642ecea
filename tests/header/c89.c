/* The public headers (the first library's and the companion's) compile as C89 (no layout checks there: those need C11). */
#include "vizedururid.h"
#include "vizedururid_ext.h"

int header_c89_record_size(void) { return (int)sizeof(login_record) + QVR_IDENT_SIZE; }
