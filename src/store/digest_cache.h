// The process's memory of verified configuration files, so that a guarded
// read of a file that has not changed since it last matched its signature
// skips the MD2 of the check.
//
// An entry, keyed by the configuration file's path, holds what a successful
// check saw: device, inode, size, modification and status-change times (in
// nanoseconds) of the configuration file and of its signature file, the 16
// signature bytes, and the moment the bytes were read.  A later check whose
// own observation equals the entry in every field vouches for the file
// without digesting it.
//
// Changes that leave a file's status as it was are ruled out by the kernel's
// timestamps, except within one timestamp tick: a file changed in the same
// tick as the read that verified it keeps its times.  An entry is therefore
// remembered only when all four times are older than the moment of that read
// by more than the file system's timestamp granularity ("racily clean"
// files are digested again).  The moment comes from CLOCK_REALTIME_COARSE,
// the clock the kernel stamps files with, read before the bytes are read; a
// clock that has gone back behind an entry's moment voids it.
//
// Files on file systems that do not stamp every change (tmpfs and ramfs,
// whose times miss writes through a shared mapping) or whose times their
// owner sets freely at a coarse step (FAT, vfat, exFAT), told by fstatfs,
// are never remembered.  The cache vouches for guarded reads only: a write
// or a batch always digests the bytes it replaces, so that it never signs
// a change the cache could not see.
//
// Any difference, an observation that is incomplete (a signature file that
// cannot be opened or read, one of the files on such a file system, a
// pending signature beside it), a failed check
// and any error forget the entry.  At most kCapacity files are remembered;
// the least recently used goes.  No descriptor or document is held.
//
// KDCONF_NO_CACHE set in the environment (read at every check, like
// KD_CFG_ROOT) turns the cache off.  kd_check_signcfg never consults it.
#ifndef KDCONF_STORE_DIGEST_CACHE_H
#define KDCONF_STORE_DIGEST_CACHE_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "sign/signature.h"

namespace kdconf {
namespace digest_cache {

constexpr std::size_t kCapacity = 64;
// Assumed when nothing finer is known: the coarsest common file-system
// timestamps (FAT) advance in steps of 2 s.
constexpr std::int64_t kDefaultGranularityNs = 2000000000;

// What a check saw of a configuration file and its signature file.
struct Observation {
  std::int64_t moment = 0;  // CLOCK_REALTIME_COARSE, before the bytes were read
  bool complete = false;    // both files stat'ed on file systems that stamp every change,
                            // 16 signature bytes, no pending signature
  struct stat cfg {};
  struct stat sig {};
  Digest stored{};
};

// False while KDCONF_NO_CACHE is set.
bool enabled();

// The moment for an observation: to be taken before the file's bytes are read.
std::int64_t now();

// Completes `seen` after the configuration file's bytes have been read from
// `cfg_fd`: its status, then the signature file's first 16 bytes and its
// status, then whether a pending signature exists.
void observe(int cfg_fd, const SignaturePaths &paths, Observation &seen);

// True when the entry for `cfg_path` equals `seen` (both files' status and
// the signature bytes) and was made no later than `seen.moment`: the file
// still holds the bytes that matched.  Otherwise the entry is forgotten.
bool vouches(const char *cfg_path, const Observation &seen);

// After a check in which `digest` (of the bytes read) matched: remembers
// `seen` when it is complete, its signature bytes are `digest` and all its
// times are older than its moment by more than the granularity; otherwise
// forgets the entry.
void remember(const char *cfg_path, const Observation &seen, const Digest digest);

void forget(const char *cfg_path);

// For tests and measurements: the timestamp granularity the racy rule
// assumes (kDefaultGranularityNs until set), whether `cfg_path` has an
// entry, how many checks the cache has answered, and emptying it.
void set_granularity(std::int64_t ns);
std::int64_t granularity();
bool holds(const char *cfg_path);
std::uint64_t hits();
void clear();

}  // namespace digest_cache
}  // namespace kdconf

#endif  // KDCONF_STORE_DIGEST_CACHE_H
