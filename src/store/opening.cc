// Configuration files opened for a caller that locks or reads them itself
// (the kdconf tool's own locks): found by the one walk of the name that
// every call of the library makes, so that a caller never follows a link
// the library would not.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "foundation/guard.h"
#include "foundation/owners.h"
#include "foundation/paths.h"
#include "foundation/reason.h"
#include "kdconf.h"
#include "sign/signature.h"

namespace kdconf {
namespace {

// The name checked as kd_signcfg checks it (any name below the root whose
// paths fit), and its walk's paths below `root` formed.  False after
// reporting under `label` (KD_EINVAL, errno EINVAL).
bool opened_name(const char *label, const char *root, const char *cfgname, SignaturePaths &sig) {
  if (!cfgname || !*cfgname || has_parent_component(cfgname)) {
    note_reason(KD_EINVAL);
    kdconf_err("%s: Invalid argument\n", label);
    errno = EINVAL;
    return false;
  }
  if (form_signature_paths(root, cfgname, sig, label)) return true;
  errno = ENAMETOOLONG;
  return false;
}

}  // namespace
}  // namespace kdconf

using namespace kdconf;

extern "C" int kd_opencfg(const char *root, const char *cfgname, int flags) {
  return guard(-1, [&] {
    ReasonScope reason;
    const char *label = "kd_opencfg";
    SignaturePaths sig;
    if (!opened_name(label, root, cfgname, sig)) return reason.finish(-1);
    if (flags != O_RDONLY && flags != O_RDWR) {
      note_reason(KD_EINVAL);
      kdconf_err("%s: Invalid argument\n", label);
      errno = EINVAL;
      return reason.finish(-1);
    }
    UniqueFd fd = open_walked(sig, label, flags);
    if (!fd.valid()) {
      const int why = errno;
      // A link that is not followed has been noted and reported by the walk.
      if (why != EACCES || sig.file(nullptr)) note_errno_reason(why);
      kdconf_err("%s: Fail to open file %s\n", label, sig.cfg);
      errno = why;
      return reason.finish(-1);
    }
    reason.finish_ok(true);
    return fd.release();
  });
}

extern "C" int kd_samecfg(const char *root, const char *cfgname, int fd) {
  return guard(-1, [&] {
    ReasonScope reason;
    const char *label = "kd_samecfg";
    SignaturePaths sig;
    if (!opened_name(label, root, cfgname, sig)) return reason.finish(-1);
    struct stat st;
    if (fstat(fd, &st) != 0) {
      note_reason(KD_EINVAL);
      kdconf_err("%s: Invalid argument\n", label);
      return reason.finish(-1);
    }
    // A name that leads nowhere now, or only through a link that is not
    // followed, refers to no file of the caller's.
    const int same = walked_names(sig, st) ? 1 : 0;
    reason.finish_ok(true);
    return same;
  });
}
