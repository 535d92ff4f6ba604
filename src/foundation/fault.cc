// The hook of the fault points (fault.h), compiled into the test build only.
#include "foundation/fault.h"

namespace kdconf {

#if defined(KDCONF_FAULT_POINTS) && KDCONF_FAULT_POINTS
int (*fault_hook_for_testing)(const char *point) = nullptr;
#endif

}  // namespace kdconf
