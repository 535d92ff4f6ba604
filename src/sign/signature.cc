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
// A link swapped while it was being followed is looked at this many times.
constexpr int kLinkAttempts = 4;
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

// Opens the directory at `path` (with `flags`): for reading, or only as a
// place to work in (O_PATH) when this process may search it but not list
// it.
int open_directory(const char *path, int flags) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  if (fd < 0 && errno == EACCES) fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC | flags);
  return fd;
}

// Opens the directory `sigdir` ("ROOT/sig").  0 with `out` set; -EACCES
// for a link that is not followed; else -errno.
int open_signature_dir(const char *sigdir, UniqueFd &out) {
  for (int attempt = 0; attempt < kLinkAttempts; ++attempt) {
    out.reset(open_directory(sigdir, O_NOFOLLOW));
    if (out.valid()) return 0;
    // A link at the name fails O_NOFOLLOW with ENOTDIR (or ELOOP).
    if (errno != ENOTDIR && errno != ELOOP) return -errno;
    struct stat link;
    if (lstat(sigdir, &link) != 0) return -errno;
    if (!S_ISLNK(link.st_mode)) {
      if (S_ISDIR(link.st_mode)) continue;  // a link replaced meanwhile
      return -ENOTDIR;
    }
    const std::string sigdir_path = sigdir;
    std::string root = sigdir_path.substr(0, sigdir_path.size() - 4);  // without "/sig"
    if (root.empty()) root = "/";
    struct stat root_st;
    if (stat(root.c_str(), &root_st) != 0) return -errno;
    if (!signature_link_trusted(link, root_st)) return -EACCES;
    out.reset(open_directory(sigdir, 0));
    if (!out.valid()) return -errno;
    // The directory opened is the one the trusted link led to only if the
    // link is still the one looked at.
    struct stat again;
    if (lstat(sigdir, &again) == 0 && S_ISLNK(again.st_mode) && same_file(link, again) &&
        again.st_uid == link.st_uid && again.st_ctim.tv_sec == link.st_ctim.tv_sec &&
        again.st_ctim.tv_nsec == link.st_ctim.tv_nsec)
      return 0;
    out.reset();
  }
  return -EAGAIN;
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

// A check's 0 for a signature that does not match (`sig_opened`) or could
// not be opened (errno `sig_error`), reported and noted.
int refuse(const SignaturePaths &paths, bool sig_opened, int sig_error) {
  if (!sig_opened && !paths.dir_refused())
    kdconf_err("%s: open failed, sigpath %s\n", "kd_check_signcfg", paths.sig);
  // A signature that may not be read is a permission problem; one that is
  // missing (or no regular file, which is never read) is no signature.
  if (paths.dir_refused() || (!sig_opened && (sig_error == EACCES || sig_error == EPERM))) {
    note_reason(KD_EACCES);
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
    TrySharedLock lock(may_repair ? -1 : try_lock_fd, paths.cfg);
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

bool signature_link_trusted(const struct stat &link, const struct stat &root) {
  return link.st_uid == root.st_uid || link.st_uid == geteuid();
}

int SignaturePaths::dir(const char *label) const {
  if (!dir_tried_) {
    dir_tried_ = true;
    int rc = open_signature_dir(sigdir, dir_);
    dir_errno_ = -rc;
    if (rc == -EACCES) {
      refused_ = true;
      kdconf_err("%s: not following symbolic link %s\n", label, sigdir);
    }
  }
  if (refused_) note_reason(KD_EACCES);
  if (!dir_.valid()) {
    errno = dir_errno_;
    return -1;
  }
  return dir_.get();
}

bool form_signature_paths(const char *root, const char *cfgname, SignaturePaths &paths,
                          const char *label) {
  const char *base = config_root(root);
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

// Opens the file, for reading and writing where this process may (so
// that a lock the check takes through it can be shared with the process's
// writers), else for reading.  `writing`: for reading and writing only.
UniqueFd open_config(const char *path, bool writing, struct stat *st = nullptr) {
  UniqueFd fd = open_regular(path, O_RDWR, 0, st);
  if (!fd.valid() && !writing && errno != ENOENT) fd = open_regular(path, O_RDONLY, 0, st);
  if (!fd.valid()) note_errno_reason(errno);
  return fd;
}

// Opens the file (see open_config), digests it and flushes it.  The
// descriptor, still open, or an invalid one after "open failed, cfgpath".
UniqueFd digest_file(const char *path, Digest out, bool writing) {
  UniqueFd fd = open_config(path, writing);
  if (!fd.valid()) {
    kdconf_err("%s: open failed, cfgpath %s\n", "kd_md2cfg", path);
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
  return digest_file(path, out, false).valid() ? 0 : -1;
}

int check_digest(const SignaturePaths &paths, const Digest digest, bool file_locked) {
  return check_digest_impl(paths, digest, file_locked);
}

int check_unlocked(const SignaturePaths &paths, const Prefetched *pre) {
  for (int attempt = 0; attempt < kCheckAttempts; ++attempt) {
    if (attempt > 0) pause_before(attempt);
    struct stat cfg_before;
    UniqueFd fd = open_config(paths.cfg, false, &cfg_before);
    if (!fd.valid()) {
      kdconf_err("%s: open failed, cfgpath %s\n", "kd_md2cfg", paths.cfg);
      return 0;
    }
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
    // Held still: the file digested is still the one under the name and
    // unchanged, and the signature file read is still the one under its
    // name (or there is still none).
    struct stat cfg_after, sig_after;
    const int sig_after_rc = status_in(dir, sig_name, sig_after);
    bool still = fstat(fd.get(), &cfg_after) == 0 && unchanged(cfg_before, cfg_after) &&
                 path_names(paths.cfg, cfg_after) && sig_before_rc == sig_after_rc &&
                 (sig_before_rc != 0 || unchanged(sig_before, sig_after));
    if (still && sig.valid()) {
      struct stat sig_now;
      still = fstat(sig.get(), &sig_now) == 0 && same_file(sig_now, sig_after) &&
              unchanged(sig_opened_st, sig_now);
    }
    if (!still) continue;
    if (matches) return 1;
    if (pending_matches) {
      // The check only reads, so it flushes nothing, except before it
      // makes the pending digest the signature: the file it vouches for
      // then reaches the disk first.
      TrySharedLock lock(fd.get(), paths.cfg);
      if (lock.held()) {
        fsync(fd.get());
        complete_signature(paths, digest);
      }
      return 1;
    }
    if (pending_opened) {
      TrySharedLock lock(fd.get(), paths.cfg);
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
    mkdir(paths.sigdir, 0777);
    // Digest first and replace the signature atomically, so that a failed
    // signing leaves the previous signature as it was.  Signing vouches for
    // the file as a write does: it needs write permission on the file.
    Digest digest;
    if (!kdconf::digest_file(paths.cfg, digest, true).valid()) {
      kdconf_err("%s: kd_md2cfg failed, cfgpath %s\n", "kd_signcfg", paths.cfg);
      return -1;
    }
    const int dir = paths.dir("kd_signcfg");
    if (dir < 0 && paths.dir_refused()) return -1;
    int rc = dir < 0 ? -errno
                     : kdconf::replace_file_at(dir, paths.sig_name().c_str(), digest,
                                               kdconf::kDigestSize, 0644);
    if (rc != 0) {
      kdconf::note_status_reason(rc);
      kdconf_err("%s: sigpath open failed, sigpath %s\n", "kd_signcfg", paths.sig);
      return -1;
    }
    return 0;
  });
}

namespace {

// kd_check_signcfg's body, with what was digested of the file beforehand.
int check_named(const char *root, const char *cfgname, const kdconf::Prefetched *pre) {
  if (!cfgname || kdconf::has_parent_component(cfgname)) kdconf::note_reason(KD_EINVAL);
  if (!cfgname) return 0;
  if (kdconf::has_parent_component(cfgname)) {
    kdconf_err("%s: Invalid argument\n", "kd_check_signcfg");
    return 0;
  }
  SignaturePaths paths;
  if (!kdconf::form_signature_paths(root, cfgname, paths, "kd_check_signcfg")) return 0;
  return kdconf::check_unlocked(paths, pre);
}

// Files larger than this are digested by their own check, so that a batch
// holds at most four such files in memory.
constexpr std::size_t kPrefetchLimit = std::size_t(1) << 20;

// The bytes of the file `cfgname`, read silently, with its status; false
// when it cannot be read (its check then reports why).
bool prefetch(const char *root, const char *cfgname, kdconf::Prefetched &pre, std::string &bytes) {
  kdconf::DiagnosticHold quiet;
  if (!cfgname || kdconf::has_parent_component(cfgname)) return false;
  SignaturePaths paths;
  if (!kdconf::form_signature_paths(root, cfgname, paths, "kd_check_signcfg")) return false;
  kdconf::UniqueFd fd = kdconf::open_regular(paths.cfg, O_RDONLY, 0, &pre.st);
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
          std::string bytes[kdconf::kMd2Lanes];
          kdconf::Md2Input inputs[kdconf::kMd2Lanes];
          unsigned int lane_of[kdconf::kMd2Lanes];
          unsigned int lanes = 0;
          for (unsigned int i = 0; i < n; ++i) {
            if (!prefetch(root, cfgnames[first + i], pre[i], bytes[i])) continue;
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
            results[first + i] = check_named(root, cfgnames[first + i], &pre[i]);
            if (results[first + i] == 1) ++valid;
          }
        }
        return valid;
      });
}

extern "C" int kd_check_signcfg(const char *root, const char *cfgname) {
  return kdconf::guard_reason(
      0, [](int valid) { return valid == 1; }, [&] { return check_named(root, cfgname, nullptr); });
}
