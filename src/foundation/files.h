// File primitives shared by the signatures, the store and key access:
// opening a file by name (open_regular, open_regular_at), reading and
// writing a whole descriptor, flushing a descriptor, checking that a
// directory's entry still names a file, and replacing a file atomically
// (FileReplacement, replace_file, replace_file_at) so that a crash at any
// moment leaves either the complete old or the complete new content under
// its name.  The bodies are in files.cc.
#ifndef KDCONF_FOUNDATION_FILES_H
#define KDCONF_FOUNDATION_FILES_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "foundation/lock_table.h"
#include "foundation/owners.h"

namespace kdconf {

// Opens the file at `path` for the library: every open of a file by name
// goes through here.  `flags` are open(2) flags (O_CLOEXEC and O_NOCTTY are
// always added; O_NOFOLLOW refuses a symbolic link at the name).  Anything
// that is not a regular file is refused, and the open cannot block: a name
// that is already something else (a FIFO, a device, a socket, a directory)
// is refused before it is opened, so no device is ever opened, and the open
// itself is non-blocking, so a FIFO put there meanwhile cannot stall it and
// is refused after it.  While the process holds a classic record lock on the
// file, a descriptor of it that the lock table keeps is handed out instead
// (open_file()).  The descriptor is returned blocking (unless `flags`
// ask for O_NONBLOCK), with the file's status in `st` when given.  On
// failure the descriptor is invalid and errno tells why: EISDIR for a
// directory, EINVAL for another file that is not regular, else open(2)'s.
UniqueFd open_regular(const char *path, int flags, mode_t create_mode = 0,
                      struct stat *st = nullptr);
// open_regular() of `name` relative to the directory open on `dirfd`
// (AT_FDCWD: open_regular() itself).  Relative to a directory descriptor no
// parked descriptor is handed out.
UniqueFd open_regular_at(int dirfd, const char *name, int flags, mode_t create_mode = 0,
                         struct stat *st = nullptr);

// Reads the whole file behind `fd` from offset 0 (pread, so the descriptor's
// offset is not used); `size_hint` sizes the buffer.  Returns 0, or -errno.
int read_whole(int fd, std::string &out, std::size_t size_hint = 0);

// Writes all of `data` at the descriptor's offset.  Returns 0, or -errno.
int write_whole(int fd, const void *data, std::size_t len);

// fsync of the file or directory open on `fd`.  Returns 0, or -errno.
int fsync_descriptor(int fd);

// True when the entry `name` of the directory open on `dirfd` (not a link
// there) is the file whose status is `st`.
bool entry_names(int dirfd, const char *name, const struct stat &st);

// What a replacement does with a symbolic link at the name it replaces.
enum class AtLink {
  write_through,  // replaces the link's final target, which must exist
  replace,        // replaces the link itself; no link is ever followed
};

// Replaces a file by new content: the content goes to a temporary file
// beside the target ("<target>.kdconf-tmp"), created exclusively and never
// through a link, is flushed, and is renamed over the target, whose
// directory is flushed too.  With AtLink::write_through a name that is a
// symbolic link has its target replaced (a link whose target does not exist
// is refused: nothing is created through it); with AtLink::replace the name
// itself is replaced, whatever it is, and an empty directory there is
// removed first.  The new file gets the old regular file's permission bits
// (and owner, where the process may set it), or `create_mode` reduced by the
// umask when there was none.
//
// While the temporary file is being written it carries a sole hold of the
// lock table (an exclusive record lock that also keeps the process's other
// threads out), which serialises concurrent writers of the same target.
// Whatever else is found at the temporary name is left over from an
// interrupted writer (a file no writer holds locked) or planted (a link, a
// directory, any other kind of file), and is removed, never followed; a
// directory that is not empty (there, or at a name replaced with
// AtLink::replace) is moved out of the way, whole, to the name with
// kPlantedSuffix (and a number when that is taken), which `kdconf verify`
// reports.  Where this process may not remove or move it, the write fails
// with -EPERM, reason KD_EACCES, and a message that names it.  Every
// lock of a replacement (the temporary file's, that of a file found there,
// the directory's while a planted name is removed) is retried for
// side_file_lock_wait() and then fails as a refused lock: -EAGAIN (also
// where the lock call said EACCES), "Fail to lock file" reported, reason
// KD_ELOCKED, every file as it was.
// Before commit() a FileLockHold may adopt() the file through fd(), so that
// the new file is locked for the operation before the name refers to it.
class FileReplacement {
 public:
  // `fault_points`: whether the steps stop at the replacement's fault
  // points (off for replacements that are themselves a step of another).
  explicit FileReplacement(bool fault_points = true) : fault_points_(fault_points) {}
  ~FileReplacement();  // removes the temporary file unless committed
  FileReplacement(const FileReplacement &) = delete;
  FileReplacement &operator=(const FileReplacement &) = delete;

  // Opens the temporary file for `path`.  Returns 0, or -errno.
  int begin(const char *path, mode_t create_mode, AtLink links = AtLink::write_through);
  // The same for `name` in the directory open on `dirfd`: every step works
  // relative to that descriptor, so a directory swapped in under the path
  // meanwhile is never written.  Only AtLink::replace (else -EINVAL).
  int begin_at(int dirfd, const char *name, mode_t create_mode, AtLink links);
  // Writes the whole content and flushes it.  Returns 0, or -errno.
  int write(const void *data, std::size_t len);
  // Renames the temporary file over the target and flushes the directory.
  // Returns 0, or -errno (the target is then unchanged).  With
  // `flush_checked` a failed flush of the directory is returned as well,
  // -errno with the target replaced but not known to be on storage; the
  // test build's fault point "replace:checked-dir-flush" can fail it.
  int commit(bool flush_checked = false);
  // commit() without the flush of the directory, which the caller makes
  // once for several replacements in it.
  int commit_unflushed();
  // Ends the replacement without renaming: the written and flushed
  // temporary file stays under its name, its lock released, for a rename
  // that the caller makes later (a transaction renames many at once, and
  // keeps the name's other writers out meanwhile).  Returns its path
  // (relative to the directory of begin_at()).
  std::string leave();

  int fd() const { return fd_.get(); }
  const std::string &target() const { return target_; }

 private:
  int fault(const char *point) const;
  int rename_into_place(bool flush_dir, bool flush_checked);

  int dirfd_ = AT_FDCWD;  // target_ and temp_ are relative to it
  std::string target_;    // the file replaced (a symbolic link resolved)
  std::string temp_;
  FileLockHold hold_;  // on the temporary file; released after fd_ closes
  UniqueFd fd_;
  AtLink links_ = AtLink::write_through;
  bool fault_points_;
  bool committed_ = false;
};

// begin + write + commit.  Returns 0, or -errno.
int replace_file(const char *path, const void *data, std::size_t len, mode_t create_mode,
                 AtLink links = AtLink::write_through, bool fault_points = true);
// begin_at (AtLink::replace) + write + commit(flush_checked).  Returns 0,
// or -errno.
int replace_file_at(int dirfd, const char *name, const void *data, std::size_t len,
                    mode_t create_mode, bool fault_points = true, bool flush_checked = false);

}  // namespace kdconf

#endif  // KDCONF_FOUNDATION_FILES_H
