// Why a call failed: the calling thread's reason of its last failed store,
// signature or key-access call (kd_last_error()).
//
// An exported function opens a ReasonScope.  Code below it notes the most
// specific reason it knows where the failure is found (note_reason); the
// first reason noted in a call wins, so a caller higher up that only sees
// "-1" cannot blur it.  When the call ends, the scope stores KD_OK for a
// success, else the reason noted, else one derived from the result.
#ifndef KDCONF_FOUNDATION_REASON_H
#define KDCONF_FOUNDATION_REASON_H

#include "kdconf.h"

namespace kdconf {

// Notes `reason` for the call in progress on this thread, unless one is
// noted already.  Outside a ReasonScope it does nothing.
void note_reason(int reason) noexcept;
// Notes the reason that errno value `err` (positive) stands for.
void note_errno_reason(int err) noexcept;
// The reason an errno value (positive) stands for.
int reason_of_errno(int err) noexcept;
// The reason noted so far in the call in progress, KD_OK when none.
int noted_reason() noexcept;

class ReasonScope {
 public:
  ReasonScope() noexcept;
  ~ReasonScope();
  ReasonScope(const ReasonScope &) = delete;
  ReasonScope &operator=(const ReasonScope &) = delete;

  // Ends the call with status `rc` (0 success, -1 failure, -errno): stores
  // the thread's reason and returns `rc` unchanged.
  int finish(int rc) noexcept;
  // Ends a call whose success is `ok` (a pointer result, a boolean).
  void finish_ok(bool ok) noexcept;

 private:
  bool outer_;  // false inside another scope: the outer one stores
  bool finished_ = false;
};

}  // namespace kdconf

#endif  // KDCONF_FOUNDATION_REASON_H
