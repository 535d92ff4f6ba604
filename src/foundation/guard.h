// The guard of the C interface: every exported function runs its body
// through guard(), which sets libxml2 up once per process
// (ensure_xml_initialised, in guard.cc), holds libxml2's error output back
// and turns any exception into the function's failure result.
#ifndef KDCONF_FOUNDATION_GUARD_H
#define KDCONF_FOUNDATION_GUARD_H

#include "foundation/diagnostics.h"
#include "foundation/xml.h"

namespace kdconf {

// Initialises libxml2 once per process before its first use.  libxml2 sets
// up its global state lazily, and two threads doing that at once race; the
// library may be entered by any number of threads first.
void ensure_xml_initialised() noexcept;

// Runs `body` and turns any exception (an allocation failure inside the C++
// runtime) into `failure`.  Every exported function goes through it.
// libxml2's own error output is held back for the whole call.
// What the call reports is written when it ends (OutputDeferral), once
// every lock it took is released.
template <typename R, typename F>
R guard(R failure, F &&body) noexcept {
  OutputDeferral deferred_output;
  ensure_xml_initialised();
  XmlErrorScope quiet_xml;
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

}  // namespace kdconf

#endif  // KDCONF_FOUNDATION_GUARD_H
