// Whole-file reads and atomic file replacement.
#include "foundation/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/fault.h"
#include "foundation/owners.h"
#include "foundation/reason.h"
#include "kdconf.h"
#include "shared/kdconf_files.h"
#include "shared/kdconf_limits.h"

namespace kdconf {

namespace {

constexpr int kReplaceAttempts = 64;
constexpr int kSymlinkDepth = 40;
// Names tried for a planted directory moved out of the way.
constexpr int kPlantedNames = 16;

std::string parent_dir(const std::string &path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a write to `path` must replace: `path` itself, or the final target
// of the symbolic links it names (which need not exist yet); `via_link` tells
// which.
int resolve_target(const char *path, std::string &out, bool &via_link) {
  std::string cur = path;
  via_link = false;
  for (int depth = 0; depth < kSymlinkDepth; ++depth) {
    struct stat st;
    if (lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      out = cur;
      return 0;
    }
    via_link = true;
    std::vector<char> link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = readlink(cur.c_str(), link.data(), link.size());
    if (n < 0) return -errno;
    if (static_cast<std::size_t>(n) >= link.size()) return -ENAMETOOLONG;
    std::string dest(link.data(), static_cast<std::size_t>(n));
    cur = dest[0] == '/' ? dest : parent_dir(cur) + "/" + dest;
  }
  return -ELOOP;
}

// True when `name` itself (not a link there), relative to `dirfd`, names
// the file open on `fd`.
bool names_file(int dirfd, const std::string &name, int fd) {
  struct stat by_name, by_fd;
  return fstatat(dirfd, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         fstat(fd, &by_fd) == 0 && by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

// A new descriptor of the directory that holds `name`: its parent
// directory for a path (dirfd AT_FDCWD), else `dirfd`'s directory itself.
UniqueFd open_holding_dir(int dirfd, const std::string &name) {
  if (dirfd == AT_FDCWD)
    return UniqueFd(open(parent_dir(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return UniqueFd(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// `name`, relative to `dirfd`, as a path for a diagnostic.
std::string shown_path(int dirfd, const std::string &name) {
  if (dirfd == AT_FDCWD || (!name.empty() && name[0] == '/')) return name;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  char dir[PATH_MAX];
  ssize_t n = readlink(link, dir, sizeof dir - 1);
  if (n <= 0) return name;
  return std::string(dir, static_cast<std::size_t>(n)) + "/" + name;
}

// Reports a lock on `name` (relative to `dirfd`) that stayed refused for as
// long as a replacement may wait.  Returns -EAGAIN, whichever of EAGAIN and
// EACCES the lock call gave, so that the caller cannot take it for a
// permission denied.
int refused(int dirfd, const std::string &name) {
  kdconf_err("%s: Fail to lock file %s\n", "replace_file", shown_path(dirfd, name).c_str());
  note_reason(KD_ELOCKED);
  return -EAGAIN;
}

// A sole hold on the file open on `fd`, `name` relative to `dirfd`,
// retried for as long as a lock on a temporary, pending or signature file
// may be.
int hold_solely(FileLockHold &hold, int fd, int dirfd, const std::string &name) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -errno;
  int rc = hold.acquire(fd, st, LockKind::sole, side_file_lock_wait());
  return is_lock_conflict(rc) ? refused(dirfd, name) : rc;
}

// Something planted at a name a replacement needs that this process may
// not remove or move: the write fails naming it.
int planted_in_the_way(int dirfd, const std::string &name) {
  kdconf_err("%s: cannot move what is planted at %s out of the way\n", "replace_file",
             shown_path(dirfd, name).c_str());
  note_reason(KD_EACCES);
  return -EPERM;
}

// Moves the directory planted at `name` (not empty, so never removed: its
// content may be anything) to a free name beside it that `kdconf verify`
// reports.  Returns 0 when `name` may be tried again, or -errno.
int move_planted(int dirfd, const std::string &name) {
  for (int n = 0; n < kPlantedNames; ++n) {
    std::string moved = name + kPlantedSuffix;
    if (n > 0) moved += "." + std::to_string(n);
    struct stat st;
    if (fstatat(dirfd, moved.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
    // A directory renamed over anything but an empty directory fails, so
    // nothing put at the new name meanwhile is lost.
    if (renameat(dirfd, name.c_str(), dirfd, moved.c_str()) == 0) {
      kdconf_err("%s: moved what was planted at %s to %s\n", "replace_file",
                 shown_path(dirfd, name).c_str(), moved.c_str());
      return 0;
    }
    if (errno == ENOENT) return 0;  // gone meanwhile
    // EBUSY: a mount point, which no rename moves.
    if (errno == EACCES || errno == EPERM || errno == EBUSY) return planted_in_the_way(dirfd, name);
    if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR && errno != EISDIR) return -errno;
  }
  return planted_in_the_way(dirfd, name);
}

// Clears `name` of a directory: an empty one is removed, any other moved
// out of the way.  Returns 0 when the name may be tried again, or -errno.
int clear_directory(int dirfd, const std::string &name) {
  if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  if (errno == ENOTEMPTY || errno == EEXIST) return move_planted(dirfd, name);
  if (errno == EACCES || errno == EPERM || errno == EBUSY) return planted_in_the_way(dirfd, name);
  return -errno;
}

}  // namespace

UniqueFd open_regular(const char *path, int flags, mode_t create_mode, struct stat *st) {
  return open_regular_at(AT_FDCWD, path, flags, create_mode, st);
}

UniqueFd open_regular_at(int dirfd, const char *name, int flags, mode_t create_mode,
                         struct stat *st) {
  struct stat own;
  struct stat &status = st ? *st : own;
  // Looked at first, so that a device is never opened (opening one can act:
  // a watchdog starts counting).  A name that does not exist yet is left to
  // the open (which may create it).
  int rc = fstatat(dirfd, name, &status, (flags & O_NOFOLLOW) ? AT_SYMLINK_NOFOLLOW : 0);
  if (rc == 0 && !S_ISREG(status.st_mode)) {
    errno = S_ISLNK(status.st_mode) ? ELOOP : not_regular_errno(status.st_mode);
    return UniqueFd();
  }
  const int open_flags = flags | kOpenFlags;
  UniqueFd fd(dirfd == AT_FDCWD ? open_file(name, open_flags, create_mode)
                                : openat(dirfd, name, open_flags, create_mode));
  if (!fd.valid()) return fd;
  if (fstat(fd.get(), &status) != 0) {
    const int why = errno;
    fd.reset();
    errno = why;
    return fd;
  }
  if (!S_ISREG(status.st_mode)) {
    const int why = not_regular_errno(status.st_mode);
    fd.reset();
    errno = why;
    return fd;
  }
  // F_SETFL takes only the status flags of its argument.
  if (!(flags & O_NONBLOCK) && fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int why = errno;
    fd.reset();
    errno = why;
  }
  return fd;
}

bool entry_names(int dirfd, const char *name, const struct stat &st) {
  struct stat by_name;
  return fstatat(dirfd, name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 && by_name.st_dev == st.st_dev &&
         by_name.st_ino == st.st_ino;
}

int read_whole(int fd, std::string &out, std::size_t size_hint) {
  // The string is reserved at the expected size (one byte more, so that a
  // file of that size needs no second allocation) and filled by appending
  // what each read brings into a chunk on the stack: its memory is written
  // once, with the file's bytes, and never zero-filled beforehand.
  char chunk[16384];
  out.clear();
  out.reserve(size_hint + 1);
  for (;;) {
    ssize_t n = pread(fd, chunk, sizeof chunk, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int why = errno;
      out.clear();
      return -why;
    }
    if (n == 0) return 0;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

int write_whole(int fd, const void *data, std::size_t len) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

int fsync_descriptor(int fd) { return fsync(fd) == 0 ? 0 : -errno; }

namespace {

// Removes a symbolic link, an empty directory or another file that is not
// regular from `name`.  Writers only ever create regular files there, so
// none of these is a live writer's.  Removers take turns on a lock of the
// directory and look again under it, so that a writer's file that has taken
// the name meanwhile is never removed in place of what was there.  Returns 0
// when the name may be tried again, or -errno.
int remove_planted(int dirfd, const std::string &name) {
  UniqueFd dir = open_holding_dir(dirfd, name);
  // Without the directory lock (a directory we may not read) the removal
  // still happens; only the race with another remover stays open.  The lock
  // is tried, never waited for: anyone who may read the directory can hold
  // it.
  if (dir.valid()) {
    int rc = retry_refused_lock(side_file_lock_wait(), [&] {
      if (flock(dir.get(), LOCK_EX | LOCK_NB) == 0) return 0;
      return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    });
    if (is_lock_conflict(rc)) return refused(dirfd, dirfd == AT_FDCWD ? parent_dir(name) : ".");
  }
  struct stat st;
  if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? 0 : -errno;
  if (S_ISREG(st.st_mode)) return 0;
  if (S_ISDIR(st.st_mode)) return clear_directory(dirfd, name);
  if (unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT)
    return errno == EACCES || errno == EPERM ? planted_in_the_way(dirfd, name) : -errno;
  return 0;
}

// Clears the temporary name `temp` of whatever no live writer holds there.
// Returns 0 when the name may be tried again, or -errno.
int clear_temp_name(int dirfd, const std::string &temp) {
  struct stat st;
  if (fstatat(dirfd, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? 0 : -errno;
  if (!S_ISREG(st.st_mode)) return remove_planted(dirfd, temp);
  // A writer's file: once it can be locked no writer holds it, and it is
  // removed while locked and still under the name, so that no other
  // writer's file is ever removed in its place.
  UniqueFd stale = open_regular_at(dirfd, temp.c_str(), O_RDWR | O_NOFOLLOW);
  if (!stale.valid()) {
    // Gone, or no longer a regular file: look again.
    return errno == ENOENT || errno == ELOOP || errno == EINVAL || errno == EISDIR ? 0 : -errno;
  }
  FileLockHold stale_hold;
  if (int rc = hold_solely(stale_hold, stale.get(), dirfd, temp)) return rc;
  if (names_file(dirfd, temp, stale.get())) unlinkat(dirfd, temp.c_str(), 0);
  stale.reset();
  return 0;
}

}  // namespace

FileReplacement::~FileReplacement() {
  if (fd_.valid() && !committed_) unlinkat(dirfd_, temp_.c_str(), 0);
}

int FileReplacement::fault(const char *point) const {
  return fault_points_ ? fault_point(point) : 0;
}

int FileReplacement::begin(const char *path, mode_t create_mode, AtLink links) {
  return begin_at(AT_FDCWD, path, create_mode, links);
}

int FileReplacement::begin_at(int dirfd, const char *path, mode_t create_mode, AtLink links) {
  dirfd_ = dirfd;
  links_ = links;
  struct stat old;
  bool has_old;
  if (dirfd != AT_FDCWD && links == AtLink::write_through) return -EINVAL;
  if (links == AtLink::write_through) {
    bool via_link = false;
    if (int rc = resolve_target(path, target_, via_link)) return rc;
    has_old = stat(target_.c_str(), &old) == 0;
    if (!has_old && via_link) return -ENOENT;  // nothing is created through a link
    if (has_old && !S_ISREG(old.st_mode)) return S_ISDIR(old.st_mode) ? -EISDIR : -EINVAL;
  } else {
    target_ = path;
    has_old = fstatat(dirfd, path, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  }
  temp_ = target_ + kTemporarySuffix;

  // The temporary name is shared by every writer of the target.  A writer
  // owns it once it has created it exclusively and then locked it while the
  // name still refers to it.
  for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
    UniqueFd fd(openat(dirfd_, temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                       has_old ? 0600 : create_mode));
    if (fd.valid()) {
      int rc;
      try {
        rc = hold_solely(hold_, fd.get(), dirfd_, temp_);
      } catch (...) {
        // Out of memory for the lock table: the new file goes again.
        if (names_file(dirfd_, temp_, fd.get())) unlinkat(dirfd_, temp_.c_str(), 0);
        throw;
      }
      if (rc != 0) {
        if (names_file(dirfd_, temp_, fd.get())) unlinkat(dirfd_, temp_.c_str(), 0);
        return rc;
      }
      if (!names_file(dirfd_, temp_, fd.get())) {
        fd.reset();
        hold_.release();
        continue;
      }
      if (has_old) {
        struct stat now;
        if (fstat(fd.get(), &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid)) {
          if (fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
            // Not permitted for this process: the file keeps our owner.
          }
        }
        fchmod(fd.get(), old.st_mode & 07777);
      }
      fd_ = std::move(fd);
      return 0;
    }
    if (errno != EEXIST) return -errno;
    if (int rc = clear_temp_name(dirfd_, temp_)) return rc;
  }
  return -EAGAIN;
}

int FileReplacement::write(const void *data, std::size_t len) {
  if (!fd_.valid()) return -EBADF;
  std::size_t first = len / 2;
  int rc = write_whole(fd_.get(), data, first);
  if (rc == 0) rc = fault("replace:half-written");
  if (rc == 0) rc = write_whole(fd_.get(), static_cast<const char *>(data) + first, len - first);
  if (rc == 0) rc = fault("replace:written");
  if (rc == 0 && fsync(fd_.get()) != 0) rc = -errno;
  if (rc == 0) rc = fault("replace:flushed");
  return rc;
}

int FileReplacement::commit(bool flush_checked) { return rename_into_place(true, flush_checked); }

int FileReplacement::commit_unflushed() { return rename_into_place(false, false); }

std::string FileReplacement::leave() {
  std::string temp = temp_;
  committed_ = true;  // the file stays
  fd_.reset();
  hold_.release();
  return temp;
}

int FileReplacement::rename_into_place(bool flush_dir, bool flush_checked) {
  if (!fd_.valid()) return -EBADF;
  if (int rc = fault("replace:before-rename")) return rc;
  // Opened before the rename: once the new file is in place nothing may
  // fail (an allocation failure would report a replaced file as unchanged).
  UniqueFd dir = flush_dir ? open_holding_dir(dirfd_, target_) : UniqueFd();
  const int dir_error = dir.valid() ? 0 : errno;
  int rc = renameat(dirfd_, temp_.c_str(), dirfd_, target_.c_str());
  // A directory at a name that is replaced whatever it is goes out of the
  // way: removed when empty, else moved whole.  (A rename over another
  // user's directory in a sticky directory fails EPERM before EISDIR.)
  if (rc != 0 && links_ == AtLink::replace) {
    const int why = errno;
    struct stat st;
    if (fstatat(dirfd_, target_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      if (int cleared = clear_directory(dirfd_, target_)) return cleared;
      rc = renameat(dirfd_, temp_.c_str(), dirfd_, target_.c_str());
    } else {
      errno = why;
    }
  }
  if (rc != 0) return -errno;
  committed_ = true;
  fault("replace:renamed");
  if (!flush_dir) return 0;
  int flushed = dir.valid() ? fsync_descriptor(dir.get()) : -dir_error;
  if (flush_checked && flushed == 0) flushed = fault_point("replace:checked-dir-flush");
  fault("replace:dir-flushed");
  return flush_checked ? flushed : 0;
}

int replace_file(const char *path, const void *data, std::size_t len, mode_t create_mode,
                 AtLink links, bool fault_points) {
  FileReplacement r(fault_points);
  int rc = r.begin(path, create_mode, links);
  if (rc == 0) rc = r.write(data, len);
  if (rc == 0) rc = r.commit();
  return rc;
}

int replace_file_at(int dirfd, const char *name, const void *data, std::size_t len,
                    mode_t create_mode, bool fault_points, bool flush_checked) {
  FileReplacement r(fault_points);
  int rc = r.begin_at(dirfd, name, create_mode, AtLink::replace);
  if (rc == 0) rc = r.write(data, len);
  if (rc == 0) rc = r.commit(flush_checked);
  return rc;
}

}  // namespace kdconf
