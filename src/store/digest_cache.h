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
// cannot be opened or read, one of the files on such a file system), a
// failed check and any error forget the entry.  A pending signature beside
// a file whose signature matches is no difference: it stays for the writer
// that left it, and the file is remembered.  No descriptor or document is
// held.
//
// Size: at most kCapacity (1,024) files, found through a hash table.
// Nothing is allocated before the first guarded read; the hash table and
// the admission counters then start at a size for 16 files and double as
// files are remembered, and the entries grow one by one.  An entry takes
// about 140 bytes and its path, so the entries take at most about 270 KiB.
// Eviction is a clock (an entry used since the hand last passed it is passed
// over once) with an admission filter: a file is remembered in place of the
// entry the clock chose only when it has been used more often lately (small
// use counters by hash, halved every 8 x kCapacity uses), so that a cyclic
// scan over more files than the capacity keeps the files it met first
// instead of replacing each entry before its next use.
//
// An entry may also keep the parsed entries of its file (ParsedEntries),
// from which a read or a listing that the entry vouches for is answered
// without reading the file.  They count against kParsedBudget (6 MiB)
// together, measured by their own size (a 4 KB file of 200 short keys takes
// about 5.3 KB, so the entries of kCapacity such files fit; a 246 KiB one
// of 5,000 keys about 270 KB); only files of at most kParsedFileLimit
// (512 KiB) keep them, so that one file never takes much of the budget.
// They are built only for a file the check has just remembered.  Room is
// made by a second clock over the kept parsed entries, with the same
// admission filter; a file whose parsed entries alone exceed the budget
// keeps none, and its entry remembers that, so its later reads do not build
// them again.  The whole cache thus stays below about 6.3 MiB, and takes
// memory only as files are remembered.
//
// KDCONF_NO_CACHE set in the environment (read at every check, like
// KD_CFG_ROOT) turns the cache off.  kd_check_signcfg never consults it.
#ifndef KDCONF_STORE_DIGEST_CACHE_H
#define KDCONF_STORE_DIGEST_CACHE_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include <memory>

#include "sign/signature.h"
#include "store/parsed_entries.h"

namespace kdconf {
namespace digest_cache {

constexpr std::size_t kCapacity = 1024;
constexpr std::size_t kParsedBudget = std::size_t(6) << 20;
constexpr std::size_t kParsedFileLimit = std::size_t(512) << 10;
using Parsed = ParsedEntries;
// Assumed when nothing finer is known: the coarsest common file-system
// timestamps (FAT) advance in steps of 2 s.
constexpr std::int64_t kDefaultGranularityNs = 2000000000;

// What a check saw of a configuration file and its signature file.
struct Observation {
  std::int64_t moment = 0;   // CLOCK_REALTIME_COARSE, before the bytes were read
  bool stored_known = true;  // false: made by observe_unread, `stored` not read
  bool complete = false;     // both files stat'ed on file systems that stamp every change,
                             // 16 signature bytes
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
// status, the file systems of both.
void observe(int cfg_fd, const SignaturePaths &paths, Observation &seen);

// An observation that can only ask an existing entry to vouch, for a read
// that reads no bytes: `cfg` is the configuration file's status as opened
// and locked, the signature file is only stat'ed (its bytes are vouched for
// by its status, as the configuration file's are), and neither file system
// is asked (the entry was made only for files on file systems that stamp
// every change, and its devices must match).  Never to be remembered.
void observe_unread(const struct stat &cfg, const SignaturePaths &paths, Observation &seen);

// True when the entry for `cfg_path` equals `seen` (both files' status and
// the signature bytes) and was made no later than `seen.moment`: the file
// still holds the bytes that matched.  Otherwise the entry is forgotten.
// With `parsed`, true only when the entry also keeps parsed entries, which
// `parsed` then gets; an entry that keeps none stays, and the call counts
// nothing (the check that follows asks again).  Counts a use of the file for
// the admission filter and, when true, a hit.
bool vouches(const char *cfg_path, const Observation &seen,
             std::shared_ptr<const Parsed> *parsed = nullptr);

// After a check in which `digest` (of the bytes read) matched: remembers
// `seen` when it is complete, its signature bytes are `digest` and all its
// times are older than its moment by more than the granularity; otherwise
// forgets the entry.
void remember(const char *cfg_path, const Observation &seen, const Digest digest);

// Lets the entry for `cfg_path` keep `parsed`, the entries parsed from the
// bytes `seen` vouched for, when the entry still equals `seen` and the
// budget has room (others' parsed entries dropped for it as the clock
// and the admission filter decide).  Null `parsed`: those bytes give no
// entries, which the entry remembers until it changes or is forgotten.
void keep_parsed(const char *cfg_path, const Observation &seen,
                 std::shared_ptr<const Parsed> parsed);
// True when the entry for `cfg_path` still equals `seen` and does not
// remember that its bytes give no parsed entries: entries built from those
// bytes are worth offering to keep_parsed().  False for a file the check
// did not remember: its entries are not built at all.
bool would_keep_parsed(const char *cfg_path, const Observation &seen);

void forget(const char *cfg_path);

// For tests and measurements: the timestamp granularity the racy rule
// assumes (kDefaultGranularityNs until set), whether `cfg_path` has an
// entry, how many checks the cache has answered, and emptying it.
void set_granularity_for_testing(std::int64_t ns);
std::int64_t granularity_for_testing();
bool holds_for_testing(const char *cfg_path);
std::size_t parsed_size_for_testing();
std::uint64_t hits_for_testing();
void clear_for_testing();

// The cache's stage of the fork handlers (foundation/fork.h), registered in
// digest_cache.cc:
// before_fork() takes its mutex, after_fork_parent() releases it, and
// after_fork_child() empties the cache and releases it in the child.
void before_fork();
void after_fork_parent();
void after_fork_child();

}  // namespace digest_cache
}  // namespace kdconf

#endif  // KDCONF_STORE_DIGEST_CACHE_H
