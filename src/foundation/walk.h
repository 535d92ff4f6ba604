// The one walk of a configuration name below the root: every call that
// names a configuration file resolves the name once, from a descriptor of
// the root, component by component, and every later step of the call
// (open, lock, temporary file, rename, unlink, mkdir, directory flush)
// works relative to the descriptors the walk found, so that nothing another
// user renames or links in meanwhile is ever followed.  The body is in
// walk.cc.
//
// A symbolic link met on the way (a directory part or the name itself) is
// followed only when it belongs to the owner of the configuration root or
// to the caller (effective user), the rule of the kernel's protected
// symlinks; every link of a chain is checked, and the walk then goes on by
// descriptors from where the link leads.  Any other link refuses the walk
// (-EACCES, reported under the caller's label as "not following symbolic
// link PATH", reason KD_EACCES).  Where the kernel has openat2(), a
// directory part without links is resolved by one call confined below the
// root (RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS); without it (kernels before
// 5.6, found at the first refusal) each component is opened with
// O_NOFOLLOW | O_DIRECTORY.
#ifndef KDCONF_FOUNDATION_WALK_H
#define KDCONF_FOUNDATION_WALK_H

#include <sys/stat.h>

#include <string>

#include "foundation/owners.h"

namespace kdconf {

// Whether a symbolic link whose status is `link` may be followed below a
// configuration root whose status is `root`.
bool link_trusted(const struct stat &link, const struct stat &root);

// The configuration root, opened once for a call.
struct RootDir {
  UniqueFd fd;
  // Opens `path` (the root as it is configured, followed wherever it
  // leads).  0, or -errno.
  int open(const char *path);
  // Its status, looked at when first needed (a link met on a walk); an
  // owner nobody has when it cannot be.
  const struct stat &status() const;

 private:
  mutable struct stat st_ {};
  mutable bool st_known_ = false;
};

// Where a configuration name leads, as one walk found it.
class NameWalk {
 public:
  // Walks `name` below `root`, whose path `root_path` is shown in
  // messages.  With `make_dirs` the directories of the name that are
  // missing are made (mode 0777 less the umask) on the way, never through
  // a link.  0; -EACCES for a link that is not followed (reported under
  // `label` when it is not null, its path in `refused` when given); else
  // -errno (ENOENT: a directory part is missing, ENOTDIR: one is no
  // directory, ELOOP: links nested too deep).
  int walk(const RootDir &root, const char *root_path, const char *name, const char *label,
           bool make_dirs = false, std::string *refused = nullptr);

  bool done() const { return dir_ >= 0; }
  // The directory holding the entry at the name itself, and its last
  // component there ("." for a name that ends in "/").  The root's own
  // descriptor for a name without a directory part: valid while the root
  // stays open.
  int name_dir() const { return name_dir_; }
  const std::string &name_leaf() const { return name_leaf_; }
  // The file the name refers to: the entry at the name, or where the
  // trusted links at the name lead; its directory and name there.
  int dir() const { return dir_; }
  const std::string &leaf() const { return leaf_; }
  // True when the name is a symbolic link (followed to dir()/leaf()).
  bool via_link() const { return via_link_; }
  // The path of dir()/leaf() as messages show it: the root's path and the
  // name, or where the links at the name lead.
  const std::string &shown() const { return shown_; }

 private:
  UniqueFd own_name_dir_, own_dir_;  // invalid where the root's is used
  int name_dir_ = -1;
  std::string name_leaf_;
  int dir_ = -1;
  std::string leaf_;
  std::string shown_;
  bool via_link_ = false;
};

// Walks the directory `name` (a path below the root, such as "sig") and
// opens it: `out` the directory, for reading where the process may, else
// as a place to work in (O_PATH).  0, or -errno as NameWalk::walk gives
// (-EACCES for a link refused, reported under `label` when it is not
// null, its path in `refused` when given).
int walk_directory(const RootDir &root, const char *root_path, const char *name, const char *label,
                   UniqueFd &out, std::string *refused = nullptr);

// A descriptor of the directory open on `dirfd` that fsync() takes (a
// directory walked through may be open as a place only).  Invalid with
// errno on failure.
UniqueFd flushable_dir(int dirfd);

}  // namespace kdconf

#endif  // KDCONF_FOUNDATION_WALK_H
