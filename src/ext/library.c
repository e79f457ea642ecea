/* The companion's own translation unit: every export comes from the static
 * core and the ext layer linked in whole. This file only checks that the
 * companion's header stays valid C. */
#include "vizedururid_ext.h"
