// Whole-file record locks of the process, kept in one table shared by its
// threads.
//
// Other processes see every lock the library takes as an ordinary POSIX
// record lock: F_GETLK reports it and classic F_SETLK locks conflict with it.
// Within the process the table keyed by device and inode holds one locked
// descriptor per file and counts its holders, so that threads share a file's
// lock instead of refusing or weakening each other's: the lock is exclusive
// while any holder wants it so and shared otherwise, is upgraded and
// downgraded in place, and is released when the last holder releases.  A
// sole hold (the temporary file of a replacement) excludes the other threads
// as well; they wait for it or are refused.
//
// Two mechanisms carry the table's locks:
//  - open-file-description locks (F_OFD_SETLK), used whenever the kernel
//    has them: such a lock stays until its own description is closed,
//    whatever else the process opens and closes;
//  - classic record locks (F_SETLK), used when the kernel answers EINVAL to
//    the first open-file-description lock of the process (kernels before
//    3.15; decided once and kept; every other error keeps its meaning), or
//    when the C library does not define those commands.  A classic lock
//    belongs to the process and is dropped when the process closes *any*
//    descriptor of the file.  So while a file is locked, the library never
//    closes a descriptor of it: every descriptor the library closes goes
//    through close_descriptor() (UniqueFd does that), which parks a
//    descriptor of a locked file in the table until the last holder
//    releases, and open_file() hands a parked descriptor out again, so
//    that parked descriptors do not pile up while holders overlap.
//
// What the classic mechanism cannot protect against: a descriptor of a
// locked file that the caller opened itself, in the same process, and
// closes while the library holds the file's lock drops that lock; other
// processes may then take it and change the file under the operation.
// Nothing the library does can prevent that.
#ifndef KDCONF_FOUNDATION_LOCK_TABLE_H
#define KDCONF_FOUNDATION_LOCK_TABLE_H

#include <sys/stat.h>
#include <sys/types.h>

#include "foundation/common.h"

namespace kdconf {

enum class LockMechanism { undecided, ofd, classic };

// The mechanism in use: undecided until the first lock of the process.
LockMechanism lock_mechanism();
// Uses `mechanism` from now on (benchmarks and tests compare the two in one
// process).  False, and nothing changed, while any file is locked or when
// the build has no open-file-description locks and `ofd` is asked for.
bool select_lock_mechanism(LockMechanism mechanism);

// Sets a lock of `type` (F_RDLCK, F_WRLCK, F_UNLCK) on the whole file
// through `fd` with the mechanism in use, waiting for a conflicting lock to
// go with `wait`.  0, or -errno (EAGAIN or EACCES on a conflict).  Used on
// the table's own descriptors only: with classic locks an unlock through any
// descriptor would release the lock of the whole process.
int lock_whole_file(int fd, short type, bool wait = false);

// Opens `path` like open(2).  While classic locks are in use and this
// process holds the lock of the file `path` names, a descriptor of that
// file parked by close_descriptor() with the same access mode is handed
// out instead, positioned at offset 0.
int open_file(const char *path, int flags, mode_t mode = 0);

enum class LockKind { shared, exclusive, sole };

// One holder's hold on a file's lock; released by release() or the
// destructor.
class FileLockHold {
 public:
  FileLockHold() = default;
  ~FileLockHold() { release(); }
  FileLockHold(const FileLockHold &) = delete;
  FileLockHold &operator=(const FileLockHold &) = delete;

  // Takes a hold of `kind` on the file open on `fd`, whose status is `st`.
  // Never waits for shared and exclusive holds; a sole hold with `wait`
  // waits for the other threads' holds and other processes' locks to go.
  // 0; the lock call's -errno when the lock is refused (EAGAIN or EACCES on
  // a conflict); -1 for any other failure (no descriptor left for the
  // table).
  int acquire(int fd, const struct stat &st, LockKind kind, bool wait = false);
  // A shared hold, refused (-EAGAIN) while a writer of this process or of
  // another holds the file.
  int acquire_unless_written(int fd, const struct stat &st);
  // Takes an exclusive hold on the file open on `fd`, which a sole hold of
  // this process (a replacement's temporary file) already locks; the file's
  // other threads may share it from now on.  0, or -1 when no sole hold of
  // this process locks the file.
  int adopt(int fd);
  void release();
  bool held() const { return held_; }

 private:
  int take(int fd, const struct stat &st, LockKind kind, bool wait, bool unless_written);

  dev_t dev_ = 0;
  ino_t ino_ = 0;
  LockKind kind_ = LockKind::shared;
  bool held_ = false;
};

}  // namespace kdconf

#endif  // KDCONF_FOUNDATION_LOCK_TABLE_H
