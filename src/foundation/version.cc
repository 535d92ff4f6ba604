// The library's version as a text, made from the public header's numbers.
#include "kdconf.h"

#define KDCONF_TEXT_OF(x) #x
#define KDCONF_NUMBER_TEXT(x) KDCONF_TEXT_OF(x)

extern "C" const char *kd_version(void) {
  return KDCONF_NUMBER_TEXT(KDCONF_VERSION_MAJOR) "." KDCONF_NUMBER_TEXT(
      KDCONF_VERSION_MINOR) "." KDCONF_NUMBER_TEXT(KDCONF_VERSION_PATCH);
}
