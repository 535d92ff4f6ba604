// Whole-file reads and atomic file replacement.
#include "foundation/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "foundation/fault.h"

namespace kdconf {

namespace {

constexpr int kReplaceAttempts = 64;
constexpr int kSymlinkDepth = 40;

std::string parent_dir(const std::string &path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a write to `path` must replace: `path` itself, or the final target
// of the symbolic links it names (which need not exist yet).
int resolve_target(const char *path, std::string &out) {
  std::string cur = path;
  for (int depth = 0; depth < kSymlinkDepth; ++depth) {
    struct stat st;
    if (lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      out = cur;
      return 0;
    }
    std::vector<char> link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = readlink(cur.c_str(), link.data(), link.size());
    if (n < 0) return -errno;
    if (static_cast<std::size_t>(n) >= link.size()) return -ENAMETOOLONG;
    std::string dest(link.data(), static_cast<std::size_t>(n));
    cur = dest[0] == '/' ? dest : parent_dir(cur) + "/" + dest;
  }
  return -ELOOP;
}

// True when `path` itself (not a link there) names the file open on `fd`.
bool names_file(const std::string &path, int fd) {
  struct stat by_name, by_fd;
  return lstat(path.c_str(), &by_name) == 0 && fstat(fd, &by_fd) == 0 &&
         by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

}  // namespace

int lock_whole_file(int fd, short type, bool wait) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
    if (!wait || errno != EINTR) return -errno;
  }
  return 0;
}

bool path_names(const char *path, const struct stat &st) {
  struct stat by_name;
  return stat(path, &by_name) == 0 && by_name.st_dev == st.st_dev && by_name.st_ino == st.st_ino;
}

int read_whole(int fd, std::string &out, std::size_t size_hint) {
  // Read straight into the string, one byte more than expected so that a
  // file of the expected size ends with a single short read.
  std::size_t used = 0;
  out.resize(size_hint + 1);
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ssize_t n = pread(fd, &out[used], out.size() - used, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return -errno;
    }
    if (n == 0) {
      out.resize(used);
      return 0;
    }
    used += static_cast<std::size_t>(n);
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

namespace {
int fsync_dir(const std::string &dir_path) {
  UniqueFd dir(open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return -errno;
  return fsync(dir.get()) == 0 ? 0 : -errno;
}
}  // namespace

int fsync_parent_dir(const std::string &path) { return fsync_dir(parent_dir(path)); }

FileReplacement::~FileReplacement() {
  if (fd_.valid() && !committed_) unlink(temp_.c_str());
}

int FileReplacement::begin(const char *path, mode_t create_mode) {
  int rc = resolve_target(path, target_);
  if (rc != 0) return rc;
  temp_ = target_ + ".kdconf-tmp";

  struct stat old;
  bool has_old = stat(target_.c_str(), &old) == 0;

  // The temporary name is shared by every writer of the target.  A writer
  // owns it once it has created it exclusively and then locked it while the
  // name still refers to it; a file found there that can be locked is the
  // remains of an interrupted writer and is removed.
  for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
    UniqueFd fd(open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                     has_old ? 0600 : create_mode));
    if (fd.valid()) {
      if ((rc = lock_whole_file(fd.get(), F_WRLCK, true)) != 0) {
        if (names_file(temp_, fd.get())) unlink(temp_.c_str());
        return rc;
      }
      if (!names_file(temp_, fd.get())) continue;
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
    UniqueFd stale(open(temp_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!stale.valid()) {
      if (errno == ENOENT) continue;
      return -errno;
    }
    if ((rc = lock_whole_file(stale.get(), F_WRLCK, true)) != 0) return rc;
    if (names_file(temp_, stale.get())) unlink(temp_.c_str());
  }
  return -EAGAIN;
}

int FileReplacement::write(const void *data, std::size_t len) {
  if (!fd_.valid()) return -EBADF;
  std::size_t first = len / 2;
  int rc = write_whole(fd_.get(), data, first);
  if (rc == 0) rc = fault_point("replace:half-written");
  if (rc == 0) rc = write_whole(fd_.get(), static_cast<const char *>(data) + first, len - first);
  if (rc == 0) rc = fault_point("replace:written");
  if (rc == 0 && fsync(fd_.get()) != 0) rc = -errno;
  if (rc == 0) rc = fault_point("replace:flushed");
  return rc;
}

int FileReplacement::commit() {
  if (!fd_.valid()) return -EBADF;
  if (int rc = fault_point("replace:before-rename")) return rc;
  // Formed before the rename: once the new file is in place nothing may
  // fail (an allocation failure would report a replaced file as unchanged).
  const std::string dir = parent_dir(target_);
  if (rename(temp_.c_str(), target_.c_str()) != 0) return -errno;
  committed_ = true;
  fault_point("replace:renamed");
  fsync_dir(dir);
  fault_point("replace:dir-flushed");
  return 0;
}

int replace_file(const char *path, const void *data, std::size_t len, mode_t create_mode) {
  FileReplacement r;
  int rc = r.begin(path, create_mode);
  if (rc == 0) rc = r.write(data, len);
  if (rc == 0) rc = r.commit();
  return rc;
}

}  // namespace kdconf
