// Signing and checking configuration files.
#include "sign/signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/common.h"
#include "foundation/fault.h"
#include "foundation/files.h"
#include "foundation/reason.h"

namespace kdconf {

bool read_digest(int fd, Digest out) {
  std::size_t got = 0;
  while (got < kDigestSize) {
    ssize_t n = pread(fd, out + got, kDigestSize - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

namespace {

constexpr std::size_t kReadChunk = 16384;

// A symbolic link at a signature name is never followed: it is no signature.
bool read_digest_file(const char *path, Digest out, bool *opened) {
  UniqueFd fd = open_regular(path, O_RDONLY | O_NOFOLLOW);
  if (opened) *opened = fd.valid();
  return fd.valid() && read_digest(fd.get(), out);
}

// A shared hold on the file open on `fd`, taken only when no writer (of
// this process or another) holds the file, and only while `path` still
// names that file.
class TrySharedLock {
 public:
  TrySharedLock(int fd, const char *path) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || hold_.acquire_unless_written(fd, st) != 0) return;
    held_ = path_names(path, st);
  }
  TrySharedLock(const TrySharedLock &) = delete;
  TrySharedLock &operator=(const TrySharedLock &) = delete;
  bool held() const { return held_; }

 private:
  FileLockHold hold_;
  bool held_ = false;
};

int check_digest_impl(const SignaturePaths &paths, const Digest digest, bool file_locked,
                      int try_lock_fd) {
  Digest stored;
  bool sig_opened = false;
  if (read_digest_file(paths.sig, stored, &sig_opened) &&
      std::memcmp(stored, digest, kDigestSize) == 0)
    return 1;
  const int sig_error = errno;  // why it did not open

  // The signature is missing, short or stale.  A pending digest that matches
  // the file is the signature of a write that was interrupted after its
  // configuration file had been replaced.
  const std::string pending = paths.pending();
  Digest next;
  bool pending_opened = false;
  bool pending_matches = read_digest_file(pending.c_str(), next, &pending_opened) &&
                         std::memcmp(next, digest, kDigestSize) == 0;
  if (pending_opened) {
    bool may_repair = file_locked;
    TrySharedLock lock(file_locked ? -1 : try_lock_fd, paths.cfg);
    may_repair = may_repair || lock.held();
    if (pending_matches) {
      if (may_repair) complete_signature(paths, digest);
      return 1;
    }
    if (may_repair) unlink(pending.c_str());
  }
  if (!sig_opened) kdconf_err("%s: open failed, sigpath %s\n", "kd_check_signcfg", paths.sig);
  // A signature that may not be read is a permission problem; one that is
  // missing (or no regular file, which is never read) is no signature.
  if (sig_opened) {
    note_reason(KD_EBADSIG);
  } else {
    note_reason(sig_error == EACCES || sig_error == EPERM ? KD_EACCES : KD_ENOSIG);
  }
  return 0;
}

}  // namespace

bool form_signature_paths(const char *root, const char *cfgname, SignaturePaths &paths,
                          const char *label) {
  const char *base = config_root(root);
  bool fits = format_bounded(paths.cfg, sizeof paths.cfg, "%s/%s", base, cfgname) &&
              format_bounded(paths.sigdir, sizeof paths.sigdir, "%s/sig", base);
  // The flattened name is the first 127 characters of the name by rule, so
  // two names that agree that far share one signature file.
  std::memset(paths.flat, 0, sizeof paths.flat);
  std::strncpy(paths.flat, cfgname, sizeof paths.flat - 1);
  for (char *p = paths.flat; *p; ++p) {
    if (*p == '/') *p = '_';
  }
  fits = fits && format_bounded(paths.sig, sizeof paths.sig, "%s/%s.sig", paths.sigdir, paths.flat);
  if (!fits) note_reason(KD_EINVAL);
  if (!fits) kdconf_err("%s: path too long\n", label);
  return fits;
}

void digest_bytes(const void *data, std::size_t len, Digest out) {
  MD2_Context ctx;
  MD2_Init(&ctx);
  MD2_Update(&ctx, data, len);
  MD2_Final(out, &ctx);
}

namespace {

// The digest of the file open on `fd`, read in chunks through one buffer.
void digest_descriptor(int fd, Digest out) {
  MD2_Context ctx;
  MD2_Init(&ctx);
  unsigned char chunk[kReadChunk];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    MD2_Update(&ctx, chunk, static_cast<unsigned long>(n));
  }
  MD2_Final(out, &ctx);
}

// Opens the file for reading and writing (a file this process may only read
// is never digested), digests it and flushes it.  The descriptor, still
// open, or an invalid one after "open failed, cfgpath".
UniqueFd digest_file(const char *path, Digest out) {
  UniqueFd fd = open_regular(path, O_RDWR);
  if (!fd.valid()) {
    note_errno_reason(errno);
    kdconf_err("%s: open failed, cfgpath %s\n", "kd_md2cfg", path);
    return fd;
  }
  digest_descriptor(fd.get(), out);
  fsync(fd.get());
  return fd;
}

}  // namespace

int kd_md2cfg(const char *path, Digest out) { return digest_file(path, out).valid() ? 0 : -1; }

int check_digest(const SignaturePaths &paths, const Digest digest, bool file_locked) {
  return check_digest_impl(paths, digest, file_locked, -1);
}

// Signature and pending files are replaced under their names, never
// written through a link planted there; these replacements are steps of the
// guarded write and stop at no fault point of their own.
int write_pending_signature(const SignaturePaths &paths, const Digest digest) {
  int rc = replace_file(paths.pending().c_str(), digest, kDigestSize, 0644, AtLink::replace, false);
  if (rc == 0) rc = fault_point("sign:pending-written");
  return rc;
}

// The rename is not flushed: before and after it sig/ holds a digest that
// matches the file in place (the pending one is already on disk, flushed
// with sig/ when it was written), so a rename lost to a power cut leaves a
// pending signature that the next check completes, and the next write's
// flush of sig/ carries it to the disk with its own pending signature.
int complete_signature(const SignaturePaths &paths, const Digest digest) {
  int rc = 0;
  if (rename(paths.pending().c_str(), paths.sig) != 0) {
    rc = replace_file(paths.sig, digest, kDigestSize, 0644, AtLink::replace, false);
  }
  fault_point("sign:completed");
  return rc;
}

}  // namespace kdconf

using kdconf::Digest;
using kdconf::SignaturePaths;

extern "C" int kd_signcfg(const char *root, const char *cfgname) {
  return kdconf::guard_status([&] {
    if (!cfgname || kdconf::has_parent_component(cfgname)) {
      kdconf::note_reason(KD_EINVAL);
      kdconf_err("%s: Invalid argument\n", "kd_signcfg");
      return -1;
    }
    SignaturePaths paths;
    if (!kdconf::form_signature_paths(root, cfgname, paths, "kd_signcfg")) return -1;
    mkdir(paths.sigdir, 0777);
    // Digest first and replace the signature atomically, so that a failed
    // signing leaves the previous signature as it was.
    Digest digest;
    if (kdconf::kd_md2cfg(paths.cfg, digest) != 0) {
      kdconf_err("%s: kd_md2cfg failed, cfgpath %s\n", "kd_signcfg", paths.cfg);
      return -1;
    }
    if (int rc = kdconf::replace_file(paths.sig, digest, kdconf::kDigestSize, 0644,
                                      kdconf::AtLink::replace)) {
      kdconf::note_status_reason(rc);
      kdconf_err("%s: sigpath open failed, sigpath %s\n", "kd_signcfg", paths.sig);
      return -1;
    }
    return 0;
  });
}

extern "C" int kd_check_signcfg(const char *root, const char *cfgname) {
  return kdconf::guard_reason(0, [](int valid) { return valid == 1; }, [&] {
    if (!cfgname || kdconf::has_parent_component(cfgname)) kdconf::note_reason(KD_EINVAL);
    if (!cfgname) return 0;
    if (kdconf::has_parent_component(cfgname)) {
      kdconf_err("%s: Invalid argument\n", "kd_check_signcfg");
      return 0;
    }
    SignaturePaths paths;
    if (!kdconf::form_signature_paths(root, cfgname, paths, "kd_check_signcfg")) return 0;
    Digest digest;
    kdconf::UniqueFd fd = kdconf::digest_file(paths.cfg, digest);
    if (!fd.valid()) return 0;
    return kdconf::check_digest_impl(paths, digest, false, fd.get());
  });
}
