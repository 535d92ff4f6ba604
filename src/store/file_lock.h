// Record locks on configuration files.
//
// A classic POSIX record lock belongs to the process and is dropped when the
// process closes *any* descriptor of the file, and the locks of one process
// never conflict with each other, so a second thread could silently weaken
// or release the lock a first thread relies on.  The store therefore locks
// through open file descriptions (F_OFD_SETLK): such a lock conflicts with
// classic record locks and with other descriptions' locks exactly as other
// processes expect, and it stays in force until its own description is
// closed, whatever else the library opens and closes meanwhile.
//
// Because two descriptions of one process do conflict, the threads of a
// process share one lock per file: a table keyed by device and inode holds
// one locked description per file and counts the shared and exclusive
// holders.  The lock is exclusive while any holder wants it so and shared
// otherwise; it is released when the last holder releases.  Holders never
// refuse each other; they take turns on cfg_lk.
#ifndef KDCONF_STORE_FILE_LOCK_H
#define KDCONF_STORE_FILE_LOCK_H

#include <sys/stat.h>
#include <sys/types.h>

#include "foundation/common.h"

namespace kdconf {

// The record-lock primitives: whole file, never waiting.  0 or -errno
// (EAGAIN or EACCES while another process holds a conflicting lock).
int cfg_file_rdlock(int fd);
int cfg_file_wrlock(int fd);
int cfg_file_unlock(int fd);

enum class LockKind { shared, exclusive };

// One operation's hold on a file's lock; released by release() or the
// destructor.
class FileLockHold {
 public:
  FileLockHold() = default;
  ~FileLockHold() { release(); }
  FileLockHold(const FileLockHold &) = delete;
  FileLockHold &operator=(const FileLockHold &) = delete;

  // Takes a hold of `kind` on the file open on `fd`, whose status is `st`.
  // 0; the lock call's -errno when the lock is refused; -1 for any other
  // failure (no descriptor left for the table).
  int acquire(int fd, const struct stat &st, LockKind kind);
  // Takes an exclusive hold on a new file through `fd`, whose description
  // already carries an exclusive lock; the table keeps the descriptor.
  int adopt(UniqueFd fd);
  void release();
  bool held() const { return held_; }

 private:
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  LockKind kind_ = LockKind::shared;
  bool held_ = false;
};

}  // namespace kdconf

#endif  // KDCONF_STORE_FILE_LOCK_H
