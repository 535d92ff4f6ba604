// Fault points: named places between the steps of a file replacement where
// the test build can stop the process, or make the step fail, so that crash
// recovery and failure paths are tested at every step and not only where a
// random kill happens to land.  In the shipped library they compile to
// nothing.
#ifndef KDCONF_FOUNDATION_FAULT_H
#define KDCONF_FOUNDATION_FAULT_H

namespace kdconf {

#if defined(KDCONF_FAULT_POINTS) && KDCONF_FAULT_POINTS
// Called with the point's name; set by a test, null otherwise.  A hook may
// end the process, or return a negated errno that the step then fails with.
extern int (*fault_hook_for_testing)(const char *point);
inline int fault_point(const char *point) {
  return fault_hook_for_testing ? fault_hook_for_testing(point) : 0;
}
#else
inline int fault_point(const char *) { return 0; }
#endif

}  // namespace kdconf

#endif  // KDCONF_FOUNDATION_FAULT_H
