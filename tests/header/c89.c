/* The public header compiles as C89 (no layout checks there: those need C11). */
#include "vizedururid.h"

int header_c89_record_size(void) { return (int)sizeof(login_record) + QVR_IDENT_SIZE; }
