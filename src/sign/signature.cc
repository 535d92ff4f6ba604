// Signing and checking configuration files.
#include "sign/signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/diagnostics.h"
#include "foundation/fault.h"
#include "foundation/files.h"
#include "foundation/owners.h"
#include "foundation/paths.h"
#include "foundation/reason.h"
#include "kdconf.h"
#include "sign/journal.h"
#include "sign/md2.h"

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
// Looks of the unlocked check at a file that keeps changing.
constexpr int kCheckAttempts = 12;

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The same file, not changed in between as far as its status tells.
bool unchanged(const struct stat &a, const struct stat &b) {
  return same_file(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Opens the file `name` of the signature directory, never through a link
// there: a link at a signature name is no signature.  Invalid when the
// directory or the file cannot be opened.
UniqueFd open_in_sigdir(const SignaturePaths &paths, const std::string &name,
                        struct stat *st = nullptr) {
  int dir = paths.dir("kd_check_signcfg");
  if (dir < 0) return UniqueFd();
  return open_regular_at(dir, name.c_str(), O_RDONLY | O_NOFOLLOW, 0, st);
}

bool read_digest_file(const SignaturePaths &paths, const std::string &name, Digest out,
                      bool *opened) {
  UniqueFd fd = open_in_sigdir(paths, name);
  if (opened) *opened = fd.valid();
  return fd.valid() && read_digest(fd.get(), out);
}

// A shared hold on the file open on `fd`, taken only when no writer (of
// this process or another) holds the file, and only while `path` still
// names that file.
class TrySharedLock {
 public:
  TrySharedLock(int fd, const SignaturePaths &paths) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || hold_.acquire_unless_written(fd, st) != 0) return;
    held_ = walked_names(paths, st);
  }
  TrySharedLock(const TrySharedLock &) = delete;
  TrySharedLock &operator=(const TrySharedLock &) = delete;
  bool held() const { return held_; }

 private:
  FileLockHold hold_;
  bool held_ = false;
};

// Errors that tell of the process or the system running short, not of the
// file asked for.
bool out_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// A check's 0 for a signature that does not match (`sig_opened`) or could
// not be opened (errno `sig_error`), reported and noted.
int refuse(const SignaturePaths &paths, bool sig_opened, int sig_error) {
  if (!sig_opened && !paths.dir_refused())
    kdconf_err("%s: open failed, sigpath %s\n", "kd_check_signcfg", paths.sig);
  // A signature that may not be read is a permission problem; one that
  // could not be opened for want of descriptors or memory is no verdict on
  // the file; one that is missing (or no regular file, which is never
  // read) is no signature.
  if (paths.dir_refused() || (!sig_opened && (sig_error == EACCES || sig_error == EPERM))) {
    note_reason(KD_EACCES);
  } else if (!sig_opened && out_of_resources(sig_error)) {
    note_errno_reason(sig_error);
  } else {
    note_reason(sig_opened ? KD_EBADSIG : KD_ENOSIG);
  }
  return 0;
}

// The answer for a file whose digest is `digest`, the signature read (when
// `sig_read`) being `stored`: 1 when it matches; else a pending digest that
// matches the file is the signature of a write that was interrupted after
// its configuration file had been replaced.  With `may_repair`, or when a
// shared hold on `try_lock_fd` shows no writer active, a matching pending
// signature is completed and a stale one removed; a step that is not
// permitted (a read-only medium, a directory this process may not write) is
// left undone and the answer stays.
int answer(const SignaturePaths &paths, const Digest digest, bool sig_opened, int sig_error,
           bool sig_read, const Digest stored, bool may_repair, int try_lock_fd) {
  if (sig_read && std::memcmp(stored, digest, kDigestSize) == 0) return 1;
  Digest next;
  bool pending_opened = false;
  bool pending_matches = read_digest_file(paths, paths.pending_name(), next, &pending_opened) &&
                         std::memcmp(next, digest, kDigestSize) == 0;
  if (pending_opened) {
    TrySharedLock lock(may_repair ? -1 : try_lock_fd, paths);
    may_repair = may_repair || lock.held();
    if (pending_matches) {
      if (may_repair) complete_signature(paths, digest);
      return 1;
    }
    if (may_repair) discard_pending_signature(paths);
  }
  return refuse(paths, sig_opened, sig_error);
}

int check_digest_impl(const SignaturePaths &paths, const Digest digest, bool file_locked) {
  Digest stored;
  bool sig_opened = false;
  bool sig_read = read_digest_file(paths, paths.sig_name(), stored, &sig_opened);
  const int sig_error = errno;  // why it did not open
  return answer(paths, digest, sig_opened, sig_error, sig_read, stored, file_locked, -1);
}

}  // namespace

const RootDir *SignaturePaths::root() const {
  if (!root_tried_) {
    root_tried_ = true;
    root_errno_ = -root_.open(root_path_.c_str());
  }
  errno = root_errno_;
  return root_errno_ == 0 ? &root_ : nullptr;
}

const NameWalk *SignaturePaths::file(const char *label, bool make_dirs) const {
  if (!file_tried_ || (make_dirs && file_errno_ == ENOENT)) {
    file_tried_ = true;
    const RootDir *r = root();
    if (r && make_dirs) mkdirat(r->fd.get(), "sig", 0777);
    file_errno_ =
        r ? -file_.walk(*r, root_path_.c_str(), name_.c_str(), nullptr, make_dirs, &refused_file_)
          : errno;
  }
  if (file_errno_ == EACCES && !refused_file_.empty()) {
    note_reason(KD_EACCES);
    // Reported once, by the first step that names itself.
    if (label && !file_refusal_reported_) {
      file_refusal_reported_ = true;
      kdconf_err("%s: not following symbolic link %s\n", label, refused_file_.c_str());
    }
  }
  errno = file_errno_;
  return file_errno_ == 0 ? &file_ : nullptr;
}

int SignaturePaths::dir(const char *label) const {
  if (!dir_tried_) {
    dir_tried_ = true;
    const RootDir *r = root();
    int rc =
        r ? walk_directory(*r, root_path_.c_str(), "sig", nullptr, dir_, &refused_link_) : -errno;
    dir_errno_ = -rc;
    refused_ = rc == -EACCES && r;
  }
  // Reported once, by the first step that names itself.
  if (refused_ && label && !refusal_reported_) {
    refusal_reported_ = true;
    kdconf_err("%s: not following symbolic link %s\n", label, refused_link_.c_str());
  }
  if (refused_) note_reason(KD_EACCES);
  if (!dir_.valid()) {
    errno = dir_errno_;
    return -1;
  }
  return dir_.get();
}

int SignaturePaths::dir_if_open() const {
  // A directory that is not there yet is not remembered as missing: the
  // write that makes it opens it afterwards.
  struct stat st;
  if (!dir_tried_ && stat(sigdir, &st) != 0) return -1;
  const int fd = dir(nullptr);
  return refused_ ? -1 : fd;
}

bool form_signature_paths(const char *root, const char *cfgname, SignaturePaths &paths,
                          const char *label) {
  const char *base = config_root(root);
  paths.root_path_ = base;
  paths.name_ = cfgname;
  bool fits = format_bounded(paths.cfg, sizeof paths.cfg, "%s/%s", base, cfgname) &&
              format_bounded(paths.sigdir, sizeof paths.sigdir, "%s/sig", base);
  // Two names that agree in their first kFlatNameLength characters share
  // one signature file.
  flatten_name(cfgname, paths.flat);
  fits = fits && format_bounded(paths.sig, sizeof paths.sig, "%s/%s%s", paths.sigdir, paths.flat,
                                kSignatureSuffix);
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
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(fd, chunk, sizeof chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    MD2_Update(&ctx, chunk, static_cast<unsigned long>(n));
  }
  MD2_Final(out, &ctx);
}

// Opens the file for reading only, or with `writing` (signing vouches for
// the file as a write does) for reading and writing.  A check never opens
// it for writing: that would change the file as others see it (an overlay
// copies it up, inotify reports a write).
UniqueFd open_config(const SignaturePaths &paths, const char *label, bool writing,
                     struct stat *st = nullptr) {
  UniqueFd fd = open_walked(paths, label, writing ? O_RDWR : O_RDONLY, st);
  if (fd.valid()) return fd;
  const int why = errno;
  note_errno_reason(why);
  errno = why;
  return fd;
}

// Opens the file (see open_config), digests it and flushes it.  The
// descriptor, still open, or an invalid one after "open failed, cfgpath".
UniqueFd digest_file(const SignaturePaths &paths, const char *label, Digest out, bool writing) {
  UniqueFd fd = open_config(paths, label, writing);
  if (!fd.valid()) {
    kdconf_err("%s: open failed, cfgpath %s\n", "kd_md2cfg", paths.cfg);
    return fd;
  }
  digest_descriptor(fd.get(), out);
  fsync(fd.get());
  return fd;
}

// A short pause between two looks at a changing file: 1 ms, growing to
// 25 ms, each jittered by a quarter either way.
void pause_before(int attempt) {
  static thread_local unsigned int seed =
      static_cast<unsigned int>(getpid()) ^
      static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(&seed));
  long ms = 1L << (attempt < 5 ? attempt - 1 : 4);
  if (ms > 25) ms = 25;
  seed = seed * 1103515245u + 12345u;
  long us = ms * 750 + static_cast<long>((seed >> 8) % static_cast<unsigned int>(ms * 500 + 1));
  struct timespec ts = {us / 1000000, (us % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The status of `name` in the signature directory as fstatat tells it (no
// link followed): its errno (-1 without a directory), or 0 with `st`.
int status_in(int dir, const std::string &name, struct stat &st) {
  if (dir < 0) return -1;
  return fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

}  // namespace

int kd_md2cfg(const char *path, Digest out) {
  UniqueFd fd = open_regular(path, O_RDONLY);
  if (!fd.valid()) {
    kdconf_err("%s: open failed, cfgpath %s\n", "kd_md2cfg", path);
    return -1;
  }
  digest_descriptor(fd.get(), out);
  fsync(fd.get());
  return 0;
}

UniqueFd open_walked(const SignaturePaths &paths, const char *label, int flags, struct stat *st) {
  const NameWalk *walk = paths.file(label);
  if (!walk) return UniqueFd();
  return open_regular_at(walk->dir(), walk->leaf().c_str(), flags | O_NOFOLLOW, 0777, st);
}

bool walked_names(const SignaturePaths &paths, const struct stat &st) {
  const NameWalk *walk = paths.file(nullptr);
  return walk && entry_names(walk->dir(), walk->leaf().c_str(), st);
}

int check_digest(const SignaturePaths &paths, const Digest digest, bool file_locked) {
  return check_digest_impl(paths, digest, file_locked);
}

int check_unlocked(const SignaturePaths &paths, const Prefetched *pre) {
  // An interrupted transaction across files that marked the file is settled
  // first; under a live one the file is answered for as it stands.
  settle_transaction_of(paths);
  // Once a look has found the file changing, the check claims its turn on
  // the file it looked at: a writer that replaced it lets the next look in
  // before it writes again.
  TurnClaim claim;
  for (int attempt = 0; attempt < kCheckAttempts; ++attempt) {
    if (attempt > 0) pause_before(attempt);
    struct stat cfg_before;
    UniqueFd fd = open_config(paths, "kd_check_signcfg", false, &cfg_before);
    if (!fd.valid()) {
      kdconf_err("%s: open failed, cfgpath %s\n", "kd_md2cfg", paths.cfg);
      return 0;
    }
    // Once a look has found the file changing, the later looks claim the
    // turn of the file they look at: a writer of this library does not
    // begin to write it meanwhile.
    if (attempt > 0) claim.claim(UniqueFd(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0)));
    // In the later looks, a shared hold (when no writer holds the file)
    // keeps this library's writers of the file out while it looks.
    FileLockHold hold;
    if (attempt >= kCheckAttempts / 2) hold.acquire_unless_written(fd.get(), cfg_before);
    const int dir = paths.dir("kd_check_signcfg");
    const std::string sig_name = paths.sig_name();
    struct stat sig_before, sig_opened_st;
    const int sig_before_rc = status_in(dir, sig_name, sig_before);
    UniqueFd sig =
        dir < 0 ? UniqueFd()
                : open_regular_at(dir, sig_name.c_str(), O_RDONLY | O_NOFOLLOW, 0, &sig_opened_st);
    const int sig_error = sig.valid() ? 0 : errno;
    Digest digest, stored;
    // Digested already (together with other files) from bytes read while
    // the file had the status it has now: the look below tells whether it
    // held still from then on.
    if (attempt == 0 && pre && pre->digested && unchanged(pre->st, cfg_before)) {
      std::memcpy(digest, pre->digest, kDigestSize);
    } else {
      digest_descriptor(fd.get(), digest);
    }
    const bool sig_read = sig.valid() && read_digest(sig.get(), stored);
    const bool matches = sig_read && std::memcmp(stored, digest, kDigestSize) == 0;
    bool pending_opened = false, pending_matches = false;
    Digest next;
    if (!matches && dir >= 0) {
      pending_matches = read_digest_file(paths, paths.pending_name(), next, &pending_opened) &&
                        std::memcmp(next, digest, kDigestSize) == 0;
    }
    // The file held still: the file digested is still the one under the
    // name and unchanged.  Then a signature read in this look that matches
    // it vouches for it, whatever replaced the signature file meanwhile (a
    // signer writing the same digest again).
    struct stat cfg_after, sig_after;
    const bool file_still = fstat(fd.get(), &cfg_after) == 0 && unchanged(cfg_before, cfg_after) &&
                            walked_names(paths, cfg_after);
    if (file_still && matches) return 1;
    // Any other answer needs the signature to have held still too: the
    // signature file read is still the one under its name (or there is
    // still none).
    const int sig_after_rc = status_in(dir, sig_name, sig_after);
    bool still = file_still && sig_before_rc == sig_after_rc &&
                 (sig_before_rc != 0 || unchanged(sig_before, sig_after));
    if (still && sig.valid()) {
      struct stat sig_now;
      still = fstat(sig.get(), &sig_now) == 0 && same_file(sig_now, sig_after) &&
              unchanged(sig_opened_st, sig_now);
    }
    if (!still) {
      hold.release();
      claim.claim(std::move(fd));
      continue;
    }
    if (matches) return 1;
    if (pending_matches) {
      // The check only reads, so it flushes nothing, except before it
      // makes the pending digest the signature: the file it vouches for
      // then reaches the disk first.
      TrySharedLock lock(fd.get(), paths);
      if (lock.held()) {
        fsync(fd.get());
        complete_signature(paths, digest);
      }
      return 1;
    }
    if (pending_opened) {
      TrySharedLock lock(fd.get(), paths);
      if (lock.held()) discard_pending_signature(paths);
    }
    return refuse(paths, sig.valid(), sig_error);
  }
  kdconf_err("%s: file kept changing, cfgpath %s\n", "kd_check_signcfg", paths.cfg);
  note_reason(KD_ELOCKED);
  return 0;
}

// Signature and pending files are replaced under their names in the
// signature directory, never written through a link planted there; these
// replacements are steps of the guarded write and stop at no fault point of
// their own.
int write_pending_signature(const SignaturePaths &paths, const Digest digest) {
  int dir = paths.dir("kd_signcfg");
  if (dir < 0) return -errno;
  int rc =
      replace_file_at(dir, paths.pending_name().c_str(), digest, kDigestSize, 0644, false, true);
  if (rc == 0) rc = fault_point("sign:pending-written");
  return rc;
}

// The rename is not flushed: before and after it sig/ holds a digest that
// matches the file in place (the pending one is already on disk, flushed
// with sig/ when it was written), so a rename lost to a power cut leaves a
// pending signature that the next check completes, and the next write's
// flush of sig/ carries it to the disk with its own pending signature.
int complete_signature(const SignaturePaths &paths, const Digest digest) {
  int dir = paths.dir("kd_signcfg");
  if (dir < 0) return -errno;
  int rc = 0;
  const std::string sig_name = paths.sig_name();
  if (renameat(dir, paths.pending_name().c_str(), dir, sig_name.c_str()) != 0) {
    rc = replace_file_at(dir, sig_name.c_str(), digest, kDigestSize, 0644, false);
  }
  fault_point("sign:completed");
  return rc;
}

namespace {

// Directories a search for names that share a signature opens at most.
constexpr int kSharerSearchBudget = 256;

// Looks below the directory open on `dirfd` for a file whose name there,
// its '/' as '_', is `rest`; `prefix` is the name of the directory below
// the root ("" or ending in '/').  Every '_' of `rest` may stand for a '/',
// and only directories that exist are looked into.
bool find_sharer(int dirfd, const std::string &rest, const std::string &prefix,
                 const std::string &own, std::string &found, int &budget) {
  struct stat st;
  if (prefix + rest != own && fstatat(dirfd, rest.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
    found = prefix + rest;
    return true;
  }
  for (std::size_t i = 1; i + 1 < rest.size(); ++i) {
    if (rest[i] != '_') continue;
    const std::string part = rest.substr(0, i);
    if (part == "." || part == ".." || budget-- <= 0) continue;
    UniqueFd sub(openat(dirfd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.valid() &&
        find_sharer(sub.get(), rest.substr(i + 1), prefix + part + "/", own, found, budget))
      return true;
  }
  return false;
}

}  // namespace

std::string other_signed_name(const SignaturePaths &paths) {
  const RootDir *root = paths.root();
  if (!root || std::strchr(paths.flat, '_') == nullptr) return std::string();
  std::string found;
  int budget = kSharerSearchBudget;
  find_sharer(root->fd.get(), paths.flat, "", paths.name(), found, budget);
  return found;
}

void discard_pending_signature(const SignaturePaths &paths) {
  int dir = paths.dir("kd_signcfg");
  if (dir >= 0) unlinkat(dir, paths.pending_name().c_str(), 0);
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
    // A signature directory that cannot be made (a full disk) is the
    // reason of a signing that then finds none.
    int sigdir_error = 0;
    if (const kdconf::RootDir *r = paths.root()) {
      if (mkdirat(r->fd.get(), "sig", 0777) != 0 && errno != EEXIST) sigdir_error = errno;
    }
    kdconf::settle_transaction_of(paths);
    // Digest first and replace the signature atomically, so that a failed
    // signing leaves the previous signature as it was.  Signing vouches for
    // the file as a write does: it needs write permission on the file.
    Digest digest;
    if (!kdconf::digest_file(paths, "kd_signcfg", digest, true).valid()) {
      kdconf_err("%s: kd_md2cfg failed, cfgpath %s\n", "kd_signcfg", paths.cfg);
      return -1;
    }
    const int dir = paths.dir("kd_signcfg");
    if (dir < 0 && paths.dir_refused()) return -1;
    int rc = dir < 0 ? -errno
                     : kdconf::replace_file_at(dir, paths.sig_name().c_str(), digest,
                                               kdconf::kDigestSize, 0644);
    if (rc != 0) {
      if (rc == -ENOENT && sigdir_error) kdconf::note_errno_reason(sigdir_error);
      kdconf::note_status_reason(rc);
      kdconf_err("%s: sigpath open failed, sigpath %s\n", "kd_signcfg", paths.sig);
      return -1;
    }
    return 0;
  });
}

namespace {

// Whether `cfgname` may be checked (a name, not leading out of the root),
// with its paths formed.  `quiet`: nothing reported or noted.
bool check_paths(const char *root, const char *cfgname, SignaturePaths &paths, bool quiet) {
  if (!cfgname || kdconf::has_parent_component(cfgname)) {
    if (quiet) return false;
    kdconf::note_reason(KD_EINVAL);
    if (cfgname) kdconf_err("%s: Invalid argument\n", "kd_check_signcfg");
    return false;
  }
  if (quiet) {
    kdconf::DiagnosticHold hold;
    return kdconf::form_signature_paths(root, cfgname, paths, "kd_check_signcfg");
  }
  return kdconf::form_signature_paths(root, cfgname, paths, "kd_check_signcfg");
}

// Files larger than this are digested by their own check, so that a batch
// holds at most four such files in memory.
constexpr std::size_t kPrefetchLimit = std::size_t(1) << 20;

// The bytes of the file, read silently where the walk of `paths` leads,
// with its status; false when it cannot be read (its check then reports
// why).
bool prefetch(const SignaturePaths &paths, kdconf::Prefetched &pre, std::string &bytes) {
  kdconf::DiagnosticHold quiet;
  kdconf::UniqueFd fd = kdconf::open_walked(paths, nullptr, O_RDONLY, &pre.st);
  if (!fd.valid() || static_cast<std::size_t>(pre.st.st_size) > kPrefetchLimit) return false;
  if (kdconf::read_whole(fd.get(), bytes, static_cast<std::size_t>(pre.st.st_size)) != 0)
    return false;
  struct stat after;
  return fstat(fd.get(), &after) == 0 && kdconf::unchanged(pre.st, after);
}

}  // namespace

extern "C" int kd_check_signcfg_many(const char *root, const char *const *cfgnames,
                                     unsigned int count, int *results) {
  return kdconf::guard_reason(
      -1, [count](int valid) { return valid == static_cast<int>(count); },
      [&] {
        if (count > 0 && (!cfgnames || !results)) {
          kdconf::note_reason(KD_EINVAL);
          kdconf_err("%s: Invalid argument\n", "kd_check_signcfg_many");
          return -1;
        }
        int valid = 0;
        for (unsigned int first = 0; first < count; first += kdconf::kMd2Lanes) {
          const unsigned int n = std::min<unsigned int>(kdconf::kMd2Lanes, count - first);
          kdconf::Prefetched pre[kdconf::kMd2Lanes];
          // One walk of each name, for its prefetch and its check.
          SignaturePaths paths[kdconf::kMd2Lanes];
          bool formed[kdconf::kMd2Lanes];
          std::string bytes[kdconf::kMd2Lanes];
          kdconf::Md2Input inputs[kdconf::kMd2Lanes];
          unsigned int lane_of[kdconf::kMd2Lanes];
          unsigned int lanes = 0;
          for (unsigned int i = 0; i < n; ++i) {
            formed[i] = check_paths(root, cfgnames[first + i], paths[i], true);
            if (!formed[i] || !prefetch(paths[i], pre[i], bytes[i])) continue;
            inputs[lanes] = {bytes[i].data(), bytes[i].size()};
            lane_of[lanes++] = i;
          }
          unsigned char digests[kdconf::kMd2Lanes][16];
          kdconf::md2_digest_many(inputs, lanes, digests);
          for (unsigned int l = 0; l < lanes; ++l) {
            std::memcpy(pre[lane_of[l]].digest, digests[l], kdconf::kDigestSize);
            pre[lane_of[l]].digested = true;
          }
          for (unsigned int i = 0; i < n; ++i) {
            std::string().swap(bytes[i]);
            results[first + i] = formed[i]
                                     ? kdconf::check_unlocked(paths[i], &pre[i])
                                     : (check_paths(root, cfgnames[first + i], paths[i], false)
                                            ? kdconf::check_unlocked(paths[i], &pre[i])
                                            : 0);
            if (results[first + i] == 1) ++valid;
          }
        }
        return valid;
      });
}

extern "C" int kd_check_signcfg(const char *root, const char *cfgname) {
  return kdconf::guard_reason(
      0, [](int valid) { return valid == 1; },
      [&] {
        SignaturePaths paths;
        return check_paths(root, cfgname, paths, false) ? kdconf::check_unlocked(paths) : 0;
      });
}
