// File primitives shared by the signatures, the store and key access:
// reading a whole descriptor, flushing a directory, and replacing a file
// atomically so that a crash at any moment leaves either the complete old or
// the complete new content under its name.
#ifndef KDCONF_FOUNDATION_FILES_H
#define KDCONF_FOUNDATION_FILES_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "foundation/common.h"

namespace kdconf {

// Reads the whole file behind `fd` from offset 0 (pread, so the descriptor's
// offset is not used); `size_hint` sizes the buffer.  Returns 0, or -errno.
int read_whole(int fd, std::string &out, std::size_t size_hint = 0);

// Writes all of `data` at the descriptor's offset.  Returns 0, or -errno.
int write_whole(int fd, const void *data, std::size_t len);

// fsync of the directory that holds `path`.  Returns 0, or -errno.
int fsync_parent_dir(const std::string &path);

// Sets a lock of `type` (F_RDLCK, F_WRLCK, F_UNLCK) on the whole file
// through `fd`'s open file description: it conflicts with other
// descriptions' locks and with classic record locks, and only a close of its
// own description drops it.  With `wait`, waits for a conflicting lock to
// go.  Returns 0, or -errno (EAGAIN or EACCES on a conflict).
int lock_whole_file(int fd, short type, bool wait = false);

// True when `path` (following symbolic links) names the file whose status
// is `st`.
bool path_names(const char *path, const struct stat &st);

// Replaces a file by new content: the content goes to a temporary file
// beside the target ("<target>.kdconf-tmp"), is flushed, and is renamed over
// the target, whose directory is flushed too.  A name that is a symbolic link
// has its target replaced, not the link.  The new file gets the old file's
// permission bits (and owner, where the process may set it), or `create_mode`
// reduced by the umask when there was no old file.
//
// While the temporary file is being written it carries an exclusive
// open-file-description lock, which also serialises concurrent writers of the
// same target; a temporary file left behind by an interrupted writer is
// removed by the next writer.  After commit() the descriptor (still locked)
// may be taken over with take_fd(), so that the new file is locked before
// the name refers to it.
class FileReplacement {
 public:
  FileReplacement() = default;
  ~FileReplacement();  // removes the temporary file unless committed
  FileReplacement(const FileReplacement &) = delete;
  FileReplacement &operator=(const FileReplacement &) = delete;

  // Opens the temporary file for `path`.  Returns 0, or -errno.
  int begin(const char *path, mode_t create_mode);
  // Writes the whole content and flushes it.  Returns 0, or -errno.
  int write(const void *data, std::size_t len);
  // Renames the temporary file over the target and flushes the directory.
  // Returns 0, or -errno (the target is then unchanged).
  int commit();

  int fd() const { return fd_.get(); }
  const std::string &target() const { return target_; }
  UniqueFd take_fd() { return std::move(fd_); }

 private:
  std::string target_;  // the file replaced (a symbolic link resolved)
  std::string temp_;
  UniqueFd fd_;
  bool committed_ = false;
};

// begin + write + commit.  Returns 0, or -errno.
int replace_file(const char *path, const void *data, std::size_t len, mode_t create_mode);

}  // namespace kdconf

#endif  // KDCONF_FOUNDATION_FILES_H
