/* The shared library's own translation unit: every export comes from the
 * static core linked in whole. This file only checks that the public header
 * stays valid C. */
#include "vizedururid.h"
