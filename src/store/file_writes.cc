// Whole configuration files: writing given bytes as a file (created when
// missing) and removing a file with its signatures, under the file's
// exclusive record lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "foundation/fault.h"
#include "foundation/files.h"
#include "foundation/guard.h"
#include "foundation/owners.h"
#include "foundation/paths.h"
#include "foundation/reason.h"
#include "foundation/xml.h"
#include "kdconf.h"
#include "shared/kdconf_limits.h"
#include "store/confirm.h"
#include "store/digest_cache.h"
#include "store/store.h"

using namespace kdconf;

bool kdconf::holdable_document(const char *label, const char *path, const void *data,
                               std::size_t len) {
  // Only what a read will take is written: the bytes parse, with the
  // parser and limits of every read, into a document with a root element.
  XmlDoc doc(xml_doc_from_bytes(static_cast<const char *>(data), len, path));
  if (!doc || !xmlDocGetRootElement(doc.get())) {
    note_reason(KD_EPARSE);
    kdconf_err("%s: not a document a configuration file can hold\n", label);
    return false;
  }
  return true;
}

extern "C" int kd_writecfg(const char *cfgname, const void *data, size_t len, int flags) {
  return guard(-1, [&] {
    ReasonScope reason;
    const char *label = "kd_writecfg";
    char path[kCfgPathSize];
    SignaturePaths sig;
    if (!named_file_paths(label, cfgname, path, sig)) return reason.finish(-1);
    if (!data || (flags & ~KD_WRITE_EXCL) != 0) {
      note_reason(KD_EINVAL);
      kdconf_err("%s: Invalid argument\n", label);
      return reason.finish(-1);
    }
    if (!holdable_document(label, path, data, len)) return reason.finish(-1);
    GuardedWrite w;
    w.label = label;
    w.save_label = label;
    w.open_flags = O_RDWR;
    w.verify = false;
    w.create = true;
    w.exclusive = (flags & KD_WRITE_EXCL) != 0;
    w.make = [&](const std::string &, NewContent &next) {
      next.given = data;
      next.len = len;
      next.rc = 0;
    };
    return reason.finish(guarded_write(path, sig, w));
  });
}

extern "C" int kd_removecfg(const char *cfgname) {
  return guard(-1, [&] {
    ReasonScope reason;
    const char *label = "kd_removecfg";
    char path[kCfgPathSize];
    SignaturePaths sig;
    if (!named_file_paths(label, cfgname, path, sig)) return reason.finish(-1);
    if (held_by_confirmed_commit(sig)) return reason.finish(refused_while_confirming(label, path));
    GuardedFile file;
    if (int rc = file.open(label, path, sig, O_RDWR, LockKind::exclusive)) {
      const NameWalk *walk = sig.file(label);
      struct stat st;
      if (rc == -1 && walk &&
          fstatat(walk->name_dir(), walk->name_leaf().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
          errno == ENOENT)
        note_reason(KD_ENOFILE);
      return reason.finish(rc);
    }
    // Everything below works in the directory the walk found for the name:
    // the entry at the name goes (a trusted link there, not its target).
    const NameWalk &walk = *sig.file(label);
    // A writer creates a missing file only while it holds the temporary
    // file of the name solely (and finds the name still free under it).
    // Held here from before the file goes until its signatures are gone, it
    // keeps such a writer out until then, so that no file created meanwhile
    // loses the signature just written for it.
    FileReplacement creators(false);
    if (int rc =
            creators.begin_at(walk.name_dir(), walk.name_leaf().c_str(), 0600, AtLink::replace)) {
      note_status_reason(rc);
      kdconf_err("%s: Fail to lock file %s\n", label, path);
      return reason.finish(rc == -EAGAIN || rc == -EACCES ? rc : -1);
    }
    digest_cache::forget(sig.cfg);
    // Nothing is removed while the signatures cannot be: a sig/ link that
    // is not followed refuses the call.
    const int sigdir = sig.dir(label);
    if (sigdir < 0 && sig.dir_refused()) return reason.finish(-1);
    // A signature that another configuration file shares stays theirs.
    const bool shared = !other_signed_name(sig).empty();
    // Named before the file goes: from then on nothing may fail, memory
    // running out included.
    const std::string pending = sig.pending_name(), signature = sig.sig_name();
    UniqueFd dir = flushable_dir(walk.name_dir());
    // The file goes first and for good (its directory flushed), then its
    // signatures: a power cut in between leaves a signature without its
    // file, never a file without its signature.
    if (unlinkat(walk.name_dir(), walk.name_leaf().c_str(), 0) != 0) {
      note_errno_reason(errno);
      kdconf_err("%s: Fail to remove file %s\n", label, path);
      return reason.finish(-1);
    }
    if (dir.valid()) fsync_descriptor(dir.get());
    fault_point("remove:file-removed");
    if (sigdir >= 0 && !shared) {
      unlinkat(sigdir, pending.c_str(), 0);
      fault_point("remove:pending-removed");
      unlinkat(sigdir, signature.c_str(), 0);
      fsync_descriptor(sigdir);
      fault_point("remove:signature-removed");
    }
    return reason.finish(0);
  });
}
