// The walk of a configuration name below the root, by descriptors.
#include "foundation/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include "foundation/diagnostics.h"
#include "foundation/reason.h"
#include "kdconf.h"

namespace kdconf {

namespace {

// Links followed in one walk at most, as the kernel allows.
constexpr int kMaxLinks = 40;
// An entry found to change its kind while it was being looked at (a link
// replaced by a directory) is looked at this many times.
constexpr int kStepAttempts = 3;

#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
// Cleared at the first call the kernel (or a filter) does not know.
std::atomic<bool> openat2_usable{true};
#endif

int open_dir_at(int at, const char *name) {
  int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES)
    fd = openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd;
}

// The '/'-separated components of `path` that name something ("" and "."
// skipped).
std::vector<std::string> components(const std::string &path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at && !(end - at == 1 && path[at] == '.')) out.emplace_back(path, at, end - at);
    at = end + 1;
  }
  return out;
}

// `path` split at its last '/': the directory part and the last component
// ("." when the path ends in '/', or is empty).
void split_last(const std::string &path, std::string &dirs, std::string &last) {
  const std::size_t slash = path.find_last_of('/');
  dirs = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  last = slash == std::string::npos ? path : path.substr(slash + 1);
  if (last.empty()) last = ".";
}

// A path shown in messages, formed as the library forms its paths.
std::string joined(const std::string &shown, const std::string &name) { return shown + "/" + name; }

// One walk's state: the root it stays below for its trust, and the links
// it has followed.
class Walker {
 public:
  Walker(const RootDir &root, const char *label, std::string *refused = nullptr)
      : root_(root), label_(label), refused_(refused) {}

  // Walks the directories of `path` from the directory open on `start`
  // (shown as `shown`), making missing ones with `make`.  `out` the last
  // one (a new descriptor of `start` itself when `path` names none).
  int dirs(int start, const std::string &path, std::string shown, bool make, UniqueFd &out);
  // Resolves a trusted symbolic link `name` in `at` to the target it
  // holds.  -EAGAIN when `name` is no longer a link.
  int read_link(int at, const std::string &name, const std::string &shown, std::string &target);
  // The directory a link's target `target`, read in `at`, names.
  int follow_dirs(int at, const std::string &target, const std::string &shown, UniqueFd &out);

 private:
  int step(int at, const std::string &name, const std::string &shown, bool make, UniqueFd &out);

  const RootDir &root_;
  const char *label_;
  std::string *refused_;
  int links_ = 0;
};

int Walker::read_link(int at, const std::string &name, const std::string &shown,
                      std::string &target) {
  if (++links_ > kMaxLinks) return -ELOOP;
  // The link itself is opened, so the owner checked is that of the link
  // whose target is read, whatever replaces the name meanwhile.
  UniqueFd link(openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!link.valid()) return -errno;
  struct stat st;
  if (fstat(link.get(), &st) != 0) return -errno;
  if (!S_ISLNK(st.st_mode)) return -EAGAIN;
  if (!link_trusted(st, root_.status())) {
    note_reason(KD_EACCES);
    if (label_) kdconf_err("%s: not following symbolic link %s\n", label_, shown.c_str());
    if (refused_) *refused_ = shown;
    return -EACCES;
  }
  std::vector<char> text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
  ssize_t n = readlinkat(link.get(), "", text.data(), text.size());
  if (n < 0) {
    // Without readlinkat() of an O_PATH descriptor (an emulator): read by
    // name, and keep it only while the name is still the link checked (a
    // link's target never changes in place).
    n = readlinkat(at, name.c_str(), text.data(), text.size());
    if (n < 0) return -errno;
    struct stat again;
    if (fstatat(at, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_dev != st.st_dev ||
        again.st_ino != st.st_ino || again.st_ctim.tv_sec != st.st_ctim.tv_sec ||
        again.st_ctim.tv_nsec != st.st_ctim.tv_nsec)
      return -EAGAIN;
  }
  if (static_cast<std::size_t>(n) >= text.size()) return -ENAMETOOLONG;
  target.assign(text.data(), static_cast<std::size_t>(n));
  if (target.empty()) return -ENOENT;
  return 0;
}

int Walker::follow_dirs(int at, const std::string &target, const std::string &shown,
                        UniqueFd &out) {
  if (target[0] != '/') return dirs(at, target, shown, false, out);
  // The first directory is opened by its absolute name (not as a step from
  // "/": an emulator maps "/" itself to the target's system root) when it
  // is no link; otherwise the walk starts at "/".
  const std::vector<std::string> names = components(target);
  if (!names.empty()) {
    const std::string first = "/" + names[0];
    UniqueFd top(open(first.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (top.valid()) {
      std::string rest;
      for (std::size_t i = 1; i < names.size(); ++i) rest += "/" + names[i];
      return dirs(top.get(), rest, first, false, out);
    }
  }
  UniqueFd top(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return -errno;
  return dirs(top.get(), target, "", false, out);
}

int Walker::step(int at, const std::string &name, const std::string &shown, bool make,
                 UniqueFd &out) {
  for (int attempt = 0; attempt < kStepAttempts; ++attempt) {
    int fd = open_dir_at(at, name.c_str());
    if (fd >= 0) {
      out.reset(fd);
      return 0;
    }
    const int err = errno;
    if (err == ENOENT && make) {
      // mkdir never follows a link at the name: one there fails it.
      if (mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) return -errno;
      continue;
    }
    if (err != ELOOP && err != ENOTDIR) return -err;
    struct stat st;
    if (fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -errno;
    if (S_ISDIR(st.st_mode)) continue;  // a link replaced meanwhile
    if (!S_ISLNK(st.st_mode)) return -ENOTDIR;
    std::string target;
    int rc = read_link(at, name, shown, target);
    if (rc == -EAGAIN) continue;
    if (rc != 0) return rc;
    return follow_dirs(at, target, shown, out);
  }
  return -EAGAIN;
}

int Walker::dirs(int start, const std::string &path, std::string shown, bool make, UniqueFd &out) {
  UniqueFd held;
  int cur = start;
  for (const std::string &name : components(path)) {
    shown = joined(shown, name);
    UniqueFd next;
    if (int rc = step(cur, name, shown, make, next)) return rc;
    held = std::move(next);
    cur = held.get();
  }
  if (!held.valid()) {
    held.reset(openat(start, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!held.valid() && errno == EACCES)
      held.reset(openat(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!held.valid()) return -errno;
  }
  out = std::move(held);
  return 0;
}

// The directory part `dirs` of a name, below the root, in one call that
// follows no link and stays below the root, where the kernel has it.  True
// with `out` open; false when the walk has to go by components (a link on
// the way, a missing directory, an older kernel).
bool open_beneath(const RootDir &root, const std::string &dirs, UniqueFd &out) {
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
  if (!openat2_usable.load(std::memory_order_relaxed)) return false;
  std::string relative;
  for (const std::string &name : components(dirs)) relative += (relative.empty() ? "" : "/") + name;
  if (relative.empty()) return false;
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = syscall(SYS_openat2, root.fd.get(), relative.c_str(), &how, sizeof how);
  if (fd >= 0) {
    out.reset(static_cast<int>(fd));
    return true;
  }
  if (errno == ENOSYS || errno == E2BIG || errno == EPERM)
    openat2_usable.store(false, std::memory_order_relaxed);
#else
  (void)root;
  (void)dirs;
  (void)out;
#endif
  return false;
}

}  // namespace

bool link_trusted(const struct stat &link, const struct stat &root) {
  return link.st_uid == root.st_uid || link.st_uid == geteuid();
}

int RootDir::open(const char *path) {
  // The root is the configured one, wherever it leads; an empty root is
  // the directory "/" (names below it begin with "/").
  fd.reset(::open(*path ? path : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() && errno == EACCES)
    fd.reset(::open(*path ? path : "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  st_known_ = false;
  return fd.valid() ? 0 : -errno;
}

const struct stat &RootDir::status() const {
  if (!st_known_) {
    st_known_ = true;
    if (fstat(fd.get(), &st_) != 0) {
      std::memset(&st_, 0, sizeof st_);
      st_.st_uid = static_cast<uid_t>(-1);
    }
  }
  return st_;
}

int NameWalk::walk(const RootDir &root, const char *root_path, const char *name, const char *label,
                   bool make_dirs, std::string *refused) {
  own_name_dir_.reset();
  own_dir_.reset();
  name_dir_ = dir_ = -1;
  via_link_ = false;
  Walker walker(root, label, refused);
  std::string dirs, last;
  split_last(name, dirs, last);
  const std::string shown_root = root_path;
  // A name without a directory part is in the root itself.
  UniqueFd at;
  int at_fd = root.fd.get();
  if (!components(dirs).empty()) {
    if (!open_beneath(root, dirs, at)) {
      if (int rc = walker.dirs(root.fd.get(), dirs, shown_root, make_dirs, at)) return rc;
    }
    at_fd = at.get();
  }
  name_leaf_ = last;
  std::string shown = joined(shown_root, name);
  // The links at the name, followed while trusted, each from where the
  // one before led.
  std::string leaf = last;
  UniqueFd cur;
  for (int attempt = 0; attempt < kMaxLinks + kStepAttempts; ++attempt) {
    struct stat st;
    const int dirfd = cur.valid() ? cur.get() : at_fd;
    if (fstatat(dirfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return -errno;
      break;  // nothing there (yet)
    }
    if (!S_ISLNK(st.st_mode)) break;
    std::string target;
    int rc = walker.read_link(dirfd, leaf, shown, target);
    if (rc == -EAGAIN) continue;
    if (rc != 0) return rc;
    std::string target_dirs, target_last;
    split_last(target, target_dirs, target_last);
    UniqueFd next;
    rc = target_dirs.empty() ? walker.dirs(dirfd, "", shown, false, next)
                             : walker.follow_dirs(dirfd, target_dirs, shown, next);
    if (rc != 0) return rc;
    via_link_ = true;
    shown = target[0] == '/' ? target : shown.substr(0, shown.find_last_of('/') + 1) + target;
    cur = std::move(next);
    leaf = target_last;
  }
  own_name_dir_ = std::move(at);
  name_dir_ = at_fd;
  dir_ = at_fd;
  if (via_link_) {
    own_dir_ = std::move(cur);
    dir_ = own_dir_.get();
  }
  leaf_ = leaf;
  shown_ = std::move(shown);
  return 0;
}

int walk_directory(const RootDir &root, const char *root_path, const char *name, const char *label,
                   UniqueFd &out, std::string *refused) {
  Walker walker(root, label, refused);
  return walker.dirs(root.fd.get(), name, root_path, false, out);
}

UniqueFd flushable_dir(int dirfd) {
  return UniqueFd(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace kdconf
