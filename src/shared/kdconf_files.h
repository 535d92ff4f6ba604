// How the library and the kdconf tool open files by name and lock them: a
// sibling of kdconf_limits.h, constants and pure functions only.
#ifndef KDCONF_SHARED_FILES_H
#define KDCONF_SHARED_FILES_H

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

// KDCONF_NO_OFD_LOCKS builds as for a C library without the
// open-file-description commands.
#if defined(F_OFD_SETLK) && !defined(KDCONF_NO_OFD_LOCKS)
#define KDCONF_HAVE_OFD_LOCKS 1
#else
#define KDCONF_HAVE_OFD_LOCKS 0
#endif

namespace kdconf {

// Whole-file record locks are open file description locks where the build
// has them (they stay in force across the other opens and closes of the
// file in the process), else classic ones.
#if KDCONF_HAVE_OFD_LOCKS
constexpr int kOfdSetLock = F_OFD_SETLK;
constexpr int kOfdGetLock = F_OFD_GETLK;
#else
constexpr int kOfdSetLock = F_SETLK;
constexpr int kOfdGetLock = F_GETLK;
#endif

// A kernel without open file description locks (before Linux 3.15) refuses
// their commands with EINVAL: classic locks are used from then on.
constexpr bool ofd_locks_missing(int err) { return err == EINVAL; }

// A file is opened by name only once it is seen to be a regular file
// (opening a device can act on it: a watchdog starts counting), with these
// flags besides the caller's: the open never blocks, never takes a
// terminal and is not inherited across exec.  The descriptor is checked
// again to be a regular file, then made blocking.
constexpr int kOpenFlags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The errno that tells why a file that is not regular was refused.
constexpr int not_regular_errno(mode_t mode) { return S_ISDIR(mode) ? EISDIR : EINVAL; }

}  // namespace kdconf

#endif  // KDCONF_SHARED_FILES_H
