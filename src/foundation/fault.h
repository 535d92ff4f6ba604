// Fault points: named places between the steps of a file replacement where
// the test build can stop the process, so that crash recovery is tested at
// every step and not only where a random kill happens to land.  In the
// shipped library they compile to nothing.
#ifndef KDCONF_FOUNDATION_FAULT_H
#define KDCONF_FOUNDATION_FAULT_H

namespace kdconf {

#if defined(KDCONF_FAULT_POINTS) && KDCONF_FAULT_POINTS
// Called with the point's name; set by a test, null otherwise.
extern void (*fault_hook)(const char *point);
inline void fault_point(const char *point) {
  if (fault_hook) fault_hook(point);
}
#else
inline void fault_point(const char *) {}
#endif

}  // namespace kdconf

#endif  // KDCONF_FOUNDATION_FAULT_H
