// Signatures of configuration files: the MD2 digest of a file's bytes,
// stored as 16 raw bytes in root/sig/<flattened name>.sig.  This header
// holds the paths of a signature (SignaturePaths, form_signature_paths) and
// the trust of a linked signature directory, the digest of bytes and of a
// file, the checks of a file against its signature, and the writes of the
// pending and the complete signature; the bodies are in signature.cc, the
// digest itself in md2.cc.
//
// A guarded write replaces a configuration file and its signature, two
// files, so it first leaves the new digest in "<signature>.pending".  A check
// that finds the signature stale but the pending digest matching the file
// accepts the file, and completes the signature when no writer can be active.
#ifndef KDCONF_SIGN_SIGNATURE_H
#define KDCONF_SIGN_SIGNATURE_H

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "foundation/owners.h"
#include "foundation/walk.h"
#include "shared/kdconf_limits.h"

namespace kdconf {

constexpr std::size_t kDigestSize = 16;
using Digest = unsigned char[kDigestSize];

// The paths of one operation on a signature, and the places the operation
// walked to: the configuration root, the configuration file's directory and
// name (foundation/walk.h) and the signature directory.
//
// Each is opened once, at its first use, and every step of the operation
// (reading, replacing, renaming, removing, flushing) works relative to those
// descriptors, so a directory or link put under a name meanwhile is never
// used.  A symbolic link on the way (at "sig", in a directory part of the
// name, at the name itself) is followed only when it belongs to the owner of
// the configuration root or to the caller (effective user): anyone else's
// link is refused, and every step that needs what lies behind it fails.
// The path strings are for messages only.
struct SignaturePaths {
  char cfg[kSignedPathSize];       // root "/" configuration name
  char sigdir[kSignatureDirSize];  // root "/sig"
  char flat[kFlatNameSize];        // the flattened name (flatten_name)
  char sig[kSignedPathSize];       // signature directory "/" flattened name ".sig"
  std::string pending() const { return std::string(sig) + kPendingSuffix; }
  // The names of the signature and pending files in the directory.
  std::string sig_name() const { return std::string(flat) + kSignatureSuffix; }
  std::string pending_name() const { return sig_name() + kPendingSuffix; }
  // The configuration name and the root, as formed.
  const std::string &name() const { return name_; }

  // The configuration root, opened at the first call; null when it cannot
  // be opened, errno telling why.
  const RootDir *root() const;
  // The walk of the configuration name, made at the first call; null when
  // it failed, errno telling why (EACCES: a link that is not followed,
  // noted as KD_EACCES and reported once, under the first `label` that is
  // not null).  With `make_dirs` the
  // directories of the name that are missing, and the signature directory,
  // are made first.
  const NameWalk *file(const char *label, bool make_dirs = false) const;

  // The descriptor of the signature directory, opened at the first call.
  // -1 when it cannot be opened, errno telling why: EACCES for a refused
  // link, which is reported under the first `label` that is not null (once)
  // and noted as KD_EACCES.
  int dir(const char *label) const;
  // True when the directory is a symbolic link that is not followed.
  bool dir_refused() const { return refused_; }
  // The descriptor as dir() gives it, for a look that reports nothing: -1
  // when the directory cannot be opened (nothing is then kept, so that the
  // next dir() tries again and reports a refused link under its label).
  int dir_if_open() const;

 private:
  friend bool form_signature_paths(const char *, const char *, SignaturePaths &, const char *);
  std::string root_path_;
  std::string name_;
  mutable RootDir root_;
  mutable int root_errno_ = 0;
  mutable bool root_tried_ = false;
  mutable NameWalk file_;
  mutable int file_errno_ = 0;
  mutable bool file_tried_ = false;
  mutable bool file_refusal_reported_ = false;
  mutable std::string refused_file_;
  mutable UniqueFd dir_;
  mutable int dir_errno_ = 0;
  mutable bool dir_tried_ = false;
  mutable bool refused_ = false;
  mutable bool refusal_reported_ = false;
  mutable std::string refused_link_;
};

// Forms the four paths for `cfgname` below `root` (null: the configuration
// root).  On a path that does not fit, reports "path too long" under `label`
// and returns false.
bool form_signature_paths(const char *root, const char *cfgname, SignaturePaths &paths,
                          const char *label);

void digest_bytes(const void *data, std::size_t len, Digest out);

// Reads the 16 digest bytes at the start of a signature file open on `fd`
// (pread: the offset is not used).  False when fewer arrive.
bool read_digest(int fd, Digest out);

// Digest of the whole file at the full path `path`, which needs to be
// readable only.  Returns 0, or -1 after "open failed, cfgpath".
int kd_md2cfg(const char *path, Digest out);

// Opens the configuration file where the walk of `paths` leads, never
// through a link at its last name (a link there meanwhile fails the open
// with ELOOP), under the rules of open_regular().  Walk failures and open
// failures leave errno telling why.
UniqueFd open_walked(const SignaturePaths &paths, const char *label, int flags,
                     struct stat *st = nullptr);
// True when the name of the configuration file (where its walk led) still
// refers to the file whose status is `st`.
bool walked_names(const SignaturePaths &paths, const struct stat &st);

// Does `digest` (of the file's current bytes) match the stored signature?
// Returns 1 or 0, reporting a missing signature file under
// "kd_check_signcfg".  With `file_locked` (the caller holds the file's
// record lock, so no writer is active) a matching pending signature is
// completed and a stale one removed; otherwise a matching pending signature
// is only accepted.
int check_digest(const SignaturePaths &paths, const Digest digest, bool file_locked);

// The check of kd_check_signcfg, taking no lock of its own: it answers
// only from a state of the file, its signature and its pending signature
// that held still while it looked, and looks again (a bounded number of
// times, pausing a little) when any of them changed meanwhile.  1 or 0.
//
// With `pre`, a digest of the file made just before from bytes read while
// it had the status `pre->st`: the first look uses it instead of reading
// the file again when the file opens with that status.
struct Prefetched {
  struct stat st {};
  Digest digest{};
  bool digested = false;
};
int check_unlocked(const SignaturePaths &paths, const Prefetched *pre = nullptr);

// Another configuration file below the root whose signature file is that
// of `paths` (a/b.xml and a_b.xml share a_b.xml.sig): its name, or "" when
// none exists.  Looked for by descriptors, no link followed.
std::string other_signed_name(const SignaturePaths &paths);

// Steps of a guarded write's re-signing.  Each returns 0, or -errno.  The
// pending signature counts as written once the directory that holds it is
// flushed: a failed flush fails the step (and the pending file stays for
// discard_pending_signature()).
int write_pending_signature(const SignaturePaths &paths, const Digest digest);
int complete_signature(const SignaturePaths &paths, const Digest digest);
// Removes the pending signature (a write that did not replace its file).
void discard_pending_signature(const SignaturePaths &paths);

}  // namespace kdconf

#endif  // KDCONF_SIGN_SIGNATURE_H
