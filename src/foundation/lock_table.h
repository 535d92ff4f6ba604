// Whole-file record locks of the process, kept in one table shared by its
// threads (FileLockHold, lock_whole_file, open_file and the parking of
// descriptors that close_descriptor does), the choice of lock mechanism,
// the bounded retry of a refused lock that every lock site of the library
// uses (LockWait, LockRetry, retry_refused_lock), and the table's part of
// the fork handlers.  The bodies are in lock_table.cc, which registers the
// table's stage of the fork handlers (foundation/fork.h) when it is loaded.
//
// Other processes see every lock the library takes as an ordinary POSIX
// record lock: F_GETLK reports it and classic F_SETLK locks conflict with it.
// Within the process the table keyed by device and inode holds one locked
// descriptor per file and counts its holders, so that threads share a file's
// lock instead of refusing or weakening each other's: the lock is exclusive
// while any holder wants it so and shared otherwise, is upgraded and
// downgraded in place, and is released when the last holder releases.
// Readers open files for reading only, writers for writing: an exclusive
// lock needs a descriptor open for writing, so a writer that upgrades a
// reader's lock lends its own (see upgrade() in lock_table.cc).  A
// sole hold (the temporary file of a replacement) excludes the other threads
// as well; they are refused while it lasts.
//
// The threads of the process that hold one file take turns on it (the
// file's turn, FileLockHold::take_turn): first come, first served, one at a
// time, while the threads working on other files go on.  A guarded
// operation takes the turn once it holds the record lock, and keeps it
// until it releases the lock.  The table's own mutex is held only for a
// look or a change of the table, never while a lock or a turn is waited for.
//
// No lock is ever waited for in the kernel (F_SETLKW, F_OFD_SETLKW): a
// refused lock is tried again after a short pause, until the time the
// caller allows has run out (LockRetry, retry_refused_lock).  How long is
// the calling thread's setting (kd_set_lock_wait, 0 by default: fail at
// once) for the configuration files themselves, and a short fixed time (or
// the thread's setting when shorter) for the temporary, pending and
// signature files that writers hold for a few milliseconds
// (side_file_lock_wait()).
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

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "foundation/owners.h"

namespace kdconf {

// ---- Bounded waits ----------------------------------------------------------

// How long a refused lock is retried, in milliseconds (0: not at all).
struct LockWait {
  unsigned int ms = 0;
};

// The calling thread's wait: its own setting of kd_set_lock_wait once it
// has made one, else the process's default (kd_set_default_lock_wait, 0
// until set).
LockWait thread_lock_wait();
// Sets the calling thread's own wait; returns the wait it had until then
// (its own setting, or the default it followed).
unsigned int set_thread_lock_wait(unsigned int ms);
// Sets the wait of every thread that has no setting of its own; returns
// the previous default.
unsigned int set_default_lock_wait(unsigned int ms);

// How long a lock on a temporary, pending or signature file is retried when
// the thread has set no wait of its own.  Those files are locked by a live
// writer for the few milliseconds of a small write and its flush; the bound
// lets such a writer finish (a flush on slow flash included) and keeps a
// stopped or hostile holder from stalling the caller, and every other thread
// that waits for the same file's turn meanwhile, for longer than half a
// second.
constexpr unsigned int kSideFileLockWaitMs = 500;
// kSideFileLockWaitMs, or the thread's wait when it is shorter (and not 0).
// Never longer whatever the thread's wait: guarded writes retry these locks
// in their file's turn, so a long wait of one thread would stall the other
// threads' calls on that file for as long.
LockWait side_file_lock_wait();

// True for the results of a lock refused because another holder has a
// conflicting one (-EAGAIN, -EACCES).
inline bool is_lock_conflict(int rc) { return rc == -EAGAIN || rc == -EACCES; }

// Paces the retries of a refused lock for at most `wait`: pauses of 1 ms
// growing to 25 ms, each jittered by up to a quarter either way so that
// waiting threads and processes do not retry in step.
class LockRetry {
 public:
  explicit LockRetry(LockWait wait);
  // Sleeps before the next try; false, without sleeping, once the time is
  // up.  The last pause ends at the deadline.
  bool pause();
  // pause() for a caller that has claimed the file's turn (TurnClaim): a
  // pause of about 1 ms, since the holder it waits for gives way to it.
  bool pause_briefly();
  // Whether any time is allowed at all.
  bool waits() const { return deadline_ns_ != 0; }

 private:
  std::int64_t deadline_ns_ = 0;  // CLOCK_MONOTONIC; 0 with no wait at all
  unsigned int step_us_ = 1000;
};

// Calls attempt() until it gives anything but a refused lock, or until
// `wait` has run out; returns its last result.  The caller must hold no
// mutex of the library (attempt() takes and leaves what it needs itself).
template <typename Attempt>
int retry_refused_lock(LockWait wait, Attempt &&attempt) {
  LockRetry retry(wait);
  for (;;) {
    int rc = attempt();
    if (!is_lock_conflict(rc) || !retry.pause()) return rc;
  }
}

// ---- Record locks -----------------------------------------------------------

enum class LockMechanism { undecided, ofd, classic };

// The mechanism in use: undecided until the first lock of the process.
LockMechanism lock_mechanism_for_testing();
// Uses `mechanism` from now on (benchmarks and tests compare the two in one
// process).  False, and nothing changed, while any file is locked or when
// the build has no open-file-description locks and `ofd` is asked for.
bool select_lock_mechanism_for_testing(LockMechanism mechanism);
// How many files the table holds locked (0 once every hold and turn is
// released).
std::size_t locked_files_for_testing();

// Sets a lock of `type` (F_RDLCK, F_WRLCK, F_UNLCK) on the whole file but
// its turn bytes (see "Turns" below), which overlaps every whole-file lock
// of another process, through `fd` with the mechanism in use, without
// waiting.  0, or -errno (EAGAIN or EACCES on a conflict).  Used on the
// table's own descriptors only: with classic locks an unlock through any
// descriptor would release the lock of the whole process.
int lock_whole_file(int fd, short type);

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

  // Takes a hold of `kind` on the file open on `fd`, whose status is `st`,
  // retrying for `wait` while other processes' locks or, for a sole hold,
  // other threads' holds conflict (the table is not held while it pauses).
  // 0; the lock call's -errno when the lock is still refused (EAGAIN or
  // EACCES on a conflict); -1 for any other failure (no descriptor left for
  // the table).
  int acquire(int fd, const struct stat &st, LockKind kind, LockWait wait = LockWait());
  // One try of a shared or exclusive hold, as acquire() without a wait,
  // on the file open on `fd`.  When the hold enters the file in the table,
  // the table takes `fd` itself to carry the lock instead of a duplicate:
  // `fd` is released to it, and its number stays the caller's to use until
  // release().  When the file is in the table already, `fd` stays the
  // caller's.
  int acquire_handing_over(UniqueFd &fd, const struct stat &st, LockKind kind);
  // A shared hold, refused (-EAGAIN) while a writer of this process or of
  // another holds the file.
  int acquire_unless_written(int fd, const struct stat &st);
  // Takes an exclusive hold on the file open on `fd`, which a sole hold of
  // this process (a replacement's temporary file) already locks, together
  // with the file's turn; the file's other threads may share the lock from
  // now on and wait for the turn.  With `replaced`, the hold in its turn on
  // the file that this one replaces under its name: its turn passes to
  // this hold, and the two files share one order of turns, so that the
  // threads waiting for the old file come first on the new one.  0, or -1
  // when no sole hold of this process locks the file.
  int adopt(int fd, FileLockHold *replaced = nullptr);
  // With a shared or exclusive hold: waits until it is this hold's turn on
  // the file among the process's threads (in the order they asked), and
  // keeps the turn until release().  The wait is for threads of this
  // process that have the turn now or before this one, never for a lock.
  void take_turn();
  // take_turn() for a file found under a name in place of the file that
  // `previous` holds in its turn: the turn passes over at once when the new
  // file replaced the old one in that turn's order (see adopt()), else
  // `previous` is released first.  `previous` is released either way.
  void take_turn_after(FileLockHold &previous);
  // Moves `other`'s hold, turn included, to this object (released before).
  void take_over(FileLockHold &other);
  // Leaves the turn (if taken), then the hold.
  void release();
  bool held() const { return held_; }

 private:
  int take(int fd, const struct stat &st, LockKind kind, bool unless_written,
           UniqueFd *handed = nullptr);
  // Draws a ticket and waits for it: table held.
  void wait_for_turn();

  dev_t dev_ = 0;
  ino_t ino_ = 0;
  LockKind kind_ = LockKind::shared;
  bool held_ = false;
  bool in_turn_ = false;
};

// ---- Turns for those that wait ------------------------------------------------

// The record lock of a configuration file covers the whole file but for the
// last two bytes a lock can name, the file's turns: kReadersTurnByte for
// readers that wait for a writer, kWritersTurnByte for writers that wait for
// readers.  Other processes see the record lock as a lock of the whole file
// (it overlaps every lock a whole-file lock of theirs would).  A claim of a
// turn is a shared lock on its byte (TurnClaim), held while its claimant
// tries again:
//  - a reader whose shared lock is refused claims the readers' turn.  A
//    writer does not start while another claims the readers' turn of the
//    file (that counts as a refused lock), and once its write is done it
//    gives way, for about as long as it held the file, while the readers'
//    turn of the file it replaced or of the file now under the name is
//    claimed (yield_to_waiting_readers), so that a writer that writes again
//    at once cannot overtake a waiting reader for ever;
//  - a writer whose exclusive lock is refused claims the writers' turn.  A
//    reader that waits and has not claimed the readers' turn lets a writer
//    that claims the writers' turn go first while no writer holds the file
//    (that counts as a refused lock for it), so that readers who follow one
//    another without a gap cannot keep a writer out for ever; while a
//    writer holds the file, a reader claims the readers' turn and goes
//    before the next writer.
// So readers and writers that wait take turns, each side in its turn
// let in as soon as the other side's holders are done.
enum class Turn { readers, writers };
constexpr off_t kReadersTurnByte = std::numeric_limits<off_t>::max();
constexpr off_t kWritersTurnByte = kReadersTurnByte - 1;
constexpr unsigned int kWriterYieldMs = 50;

// True when the turn of the file open on `fd` is claimed by another
// process (with open-file-description locks, by any other open file
// description, this process's other threads included).
bool turn_claimed(int fd, Turn turn = Turn::readers);
// True when another process (or, with open-file-description locks, another
// open file description) holds a write lock on the file open on `fd`.
bool write_locked_by_other(int fd);

// A claim of one turn of one file (a reader's or a writer's), through a
// descriptor of its own.  With classic locks a claim ends with any close of
// a descriptor of the file in the process: a descriptor of the claimed file
// that the claimant is done with is given to keep(), which closes it and
// claims again.
// A child forked meanwhile has none of the parent's claims (their
// descriptors are closed there without unlocking).
class TurnClaim {
 public:
  explicit TurnClaim(Turn turn = Turn::readers) : turn_(turn) {}
  ~TurnClaim() { drop(); }
  TurnClaim(const TurnClaim &) = delete;
  TurnClaim &operator=(const TurnClaim &) = delete;

  // Claims the turn of the file open on `fd` (the claim of another file is
  // dropped first); `fd` is the claim's, or closed when the file is the one
  // claimed already.  No claim when the lock call fails.
  void claim(UniqueFd fd);
  // When `fd` is open on the claimed file: closes it and claims again,
  // leaving it invalid.  Else leaves it as it is.
  void keep(UniqueFd &fd);
  void drop();
  bool held() const { return fd_ >= 0; }

 private:
  friend void forget_claims_after_fork();
  void enlist();  // table held
  void delist();  // table held

  Turn turn_;
  int fd_ = -1;  // carries the claim
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  // The claims held in the process, for the fork handler.
  TurnClaim *prev_ = nullptr, *next_ = nullptr;
};

// After a write: waits while the readers' turn of the file it replaced
// (open on `replaced`) or of the file it wrote in its place (open on
// `written`) is claimed; -1 for either where there is none.  It waits for
// as long as the write held its file (`write_ns`), kWriterYieldMs at least
// and kWriterYieldCapNs at most: readers get about the time the writer
// took, whatever the speed or the load of the machine.  The caller holds
// no lock of either.
constexpr std::int64_t kWriterYieldCapNs = 2000000000;
void yield_to_waiting_readers(int replaced, int written, std::int64_t write_ns);

// ---- Fork -------------------------------------------------------------------

// The lock table's stage of the fork handlers (foundation/fork.h), the last:
// before a fork the table's mutex is taken, in the parent it is released;
// in the child the table is emptied and the mutex released: the child holds
// none of the parent's locks or turns, and the descriptors that carried
// them are closed without unlocking (an unlock through an inherited open
// file description would release the parent's lock).
void lock_table_before_fork();
void lock_table_after_fork_parent();
void lock_table_after_fork_child();

}  // namespace kdconf

#endif  // KDCONF_FOUNDATION_LOCK_TABLE_H
