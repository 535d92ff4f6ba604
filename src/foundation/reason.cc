// Per-thread reasons of failed calls.
#include "foundation/reason.h"

#include <cerrno>
#include <exception>

#include "kdconf.h"

namespace kdconf {

namespace {
// The reason kd_last_error() reports.
thread_local int last_reason = KD_OK;
// The reason noted in the call in progress; depth counts nested scopes
// (an export that calls another export).
thread_local int call_reason = KD_OK;
thread_local int scope_depth = 0;
}  // namespace

void note_reason(int reason) noexcept {
  // Thread-local storage of a shared library may be set up on first use,
  // which can touch errno; the callers' errno is theirs.
  const int saved = errno;
  if (scope_depth > 0 && call_reason == KD_OK) call_reason = reason;
  errno = saved;
}

int reason_of_errno(int err) noexcept {
  switch (err) {
    case 0: return KD_OK;
    case EINVAL:
    case ENAMETOOLONG:
    case ENOTDIR:
    case EISDIR:
    case ELOOP: return KD_EINVAL;
    case ENOENT: return KD_ENOFILE;
    case EEXIST: return KD_EEXIST;
    case EACCES:
    case EPERM: return KD_EACCES;
    case EROFS: return KD_EROFS;
    case ENOSPC:
    case EDQUOT: return KD_ENOSPC;
    case ENOMEM: return KD_ENOMEM;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EBUSY:
    case EDEADLK:
    case ETIMEDOUT: return KD_ELOCKED;
    default: return KD_EIO;
  }
}

void note_errno_reason(int err) noexcept { note_reason(reason_of_errno(err)); }

void note_status_reason(int rc) noexcept { note_reason(rc < -1 ? reason_of_errno(-rc) : KD_EIO); }

int noted_reason() noexcept { return scope_depth > 0 ? call_reason : KD_OK; }

bool reason_wanted() noexcept { return scope_depth > 0 && call_reason == KD_OK; }

int exchange_noted_reason(int reason) noexcept {
  const int saved = errno;
  int old = call_reason;
  call_reason = reason;
  errno = saved;
  return old;
}

ReasonScope::ReasonScope() noexcept : outer_(scope_depth == 0) {
  const int saved = errno;
  if (outer_) call_reason = KD_OK;
  ++scope_depth;
  errno = saved;
}

ReasonScope::~ReasonScope() {
  // A call left without finish() failed; one left by an exception ran out
  // of memory inside the C++ runtime (the only thing the library throws).
  if (!finished_) {
    if (std::uncaught_exceptions() > 0) note_reason(KD_ENOMEM);
    finish_ok(false);
  }
  --scope_depth;
}

int ReasonScope::finish(int rc) noexcept {
  if (rc == 0) {
    finish_ok(true);
  } else {
    // A result below -1 is a refused lock (a record lock or the batch
    // queue's), whose EACCES means a conflict, not a permission.
    if (rc < -1) note_reason(-rc == EACCES ? KD_ELOCKED : reason_of_errno(-rc));
    finish_ok(false);
  }
  return rc;
}

void ReasonScope::finish_ok(bool ok) noexcept {
  const int saved = errno;
  finished_ = true;
  if (outer_) {
    if (ok) {
      last_reason = KD_OK;
    } else {
      last_reason = call_reason != KD_OK ? call_reason : KD_EIO;
    }
  }
  errno = saved;
}

}  // namespace kdconf

extern "C" int kd_last_error(void) { return kdconf::last_reason; }

extern "C" const char *kd_strerror(int reason) {
  switch (reason) {
    case KD_OK: return "Success";
    case KD_EINVAL: return "Invalid argument or name";
    case KD_ENOFILE: return "No such configuration file";
    case KD_ENOSIG: return "No signature file";
    case KD_EBADSIG: return "Signature does not match";
    case KD_ENOGROUP: return "No such group";
    case KD_ENOKEY: return "No such key";
    case KD_EPARSE: return "Not a well-formed document";
    case KD_EVALUE: return "Value a configuration file cannot store";
    case KD_ELOCKED: return "Locked by another process";
    case KD_EACCES: return "Permission denied";
    case KD_ENOSPC: return "No space left on device";
    case KD_EIO: return "Input/output error";
    case KD_ENOMEM: return "Out of memory";
    case KD_EEXIST: return "Configuration file exists";
    case KD_ECHANGED: return "Changed since its digest was taken";
    case KD_EROFS: return "Read-only file system";
    default: return "Unknown reason";
  }
}
