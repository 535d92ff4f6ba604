// Why a call failed: the calling thread's reason of its last failed store,
// signature or key-access call (kd_last_error()).
//
// An exported function runs its body through guard_status() or
// guard_reason(), which open a ReasonScope.  Code below it notes the most
// specific reason it knows where the failure is found (note_reason); the
// first reason noted in a call wins, so a caller higher up that only sees
// "-1" cannot blur it.  What is noted while a DiagnosticHold holds the
// messages back is held back with them: a write that makes its new content
// before the file's check is known notes the check's reason, not the
// edit's, when the check fails.  When the call ends, the scope stores KD_OK
// for a success, else the reason noted, else one derived from the result.
// Noting never changes errno.
#ifndef KDCONF_FOUNDATION_REASON_H
#define KDCONF_FOUNDATION_REASON_H

#include "foundation/guard.h"
#include "kdconf.h"

namespace kdconf {

// Notes `reason` for the call in progress on this thread, unless one is
// noted already.  Outside a ReasonScope it does nothing.
void note_reason(int reason) noexcept;
// Notes the reason that errno value `err` (positive) stands for.
void note_errno_reason(int err) noexcept;
// Notes the reason of a failed step's status: -errno, or -1 (KD_EIO).
void note_status_reason(int rc) noexcept;
// The reason an errno value (positive) stands for.
int reason_of_errno(int err) noexcept;
// The reason noted so far in the call in progress, KD_OK when none.
int noted_reason() noexcept;
// True within a ReasonScope while no reason is noted: a note would count.
bool reason_wanted() noexcept;
// Replaces the reason noted so far by `reason` and returns the one it
// replaced: DiagnosticHold keeps what is noted while it holds.
int exchange_noted_reason(int reason) noexcept;

class ReasonScope {
 public:
  ReasonScope() noexcept;
  ~ReasonScope();
  ReasonScope(const ReasonScope &) = delete;
  ReasonScope &operator=(const ReasonScope &) = delete;

  // Ends the call with status `rc` (0 success, -1 failure, -errno, which
  // only a refused lock gives): stores the thread's reason and returns
  // `rc` unchanged.
  int finish(int rc) noexcept;
  // Ends a call whose success is `ok` (a pointer result, a boolean).
  void finish_ok(bool ok) noexcept;

 private:
  bool outer_;  // false inside another scope: the outer one stores
  bool finished_ = false;
};

// guard() for an export whose result is a status (0, -1 or -errno): the
// body runs in a ReasonScope ended with its result.  An exception ends it
// with KD_ENOMEM unless a reason was noted.
template <typename F>
int guard_status(F &&body) noexcept {
  return guard(-1, [&] {
    ReasonScope reason;
    return reason.finish(body());
  });
}

// guard() for an export whose success `succeeded(result)` tells.
template <typename R, typename Ok, typename F>
R guard_reason(R failure, Ok &&succeeded, F &&body) noexcept {
  return guard(failure, [&] {
    ReasonScope reason;
    R result = body();
    reason.finish_ok(succeeded(result));
    return result;
  });
}

}  // namespace kdconf

#endif  // KDCONF_FOUNDATION_REASON_H
