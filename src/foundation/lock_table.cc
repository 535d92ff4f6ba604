#include "foundation/lock_table.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/fork.h"
#include "foundation/owners.h"
#include "kdconf.h"
#include "shared/kdconf_files.h"

namespace kdconf {

namespace {

#if KDCONF_HAVE_OFD_LOCKS
std::atomic<LockMechanism> mechanism{LockMechanism::undecided};
#else
std::atomic<LockMechanism> mechanism{LockMechanism::classic};
#endif

// What must agree for a parked descriptor to stand in for a new open; its
// status flags are set as the open asks.
constexpr int kReuseFlags = O_ACCMODE;
constexpr int kNeverReused = O_TRUNC | O_EXCL | O_DIRECTORY
#ifdef O_PATH
                             | O_PATH
#endif
    ;

struct Parked {
  int fd;
  int flags;  // its kReuseFlags
};

// The order in which the process's threads take turns on a file.  The
// file that replaces another under its name, written in the turn of the
// file it replaces, shares that file's queue: the threads that waited for
// the old file find their turn on the new one, before those that came later.
struct TurnQueue {
  unsigned int next_ticket = 0;  // drawn by each holder that asks
  unsigned int serving = 0;      // the ticket whose holder has the turn
  unsigned int files = 1;        // entries that share the queue
};

struct LockedFile {
  dev_t dev = 0;
  ino_t ino = 0;
  int fd = -1;            // the table's own descriptor; it carries the lock
  bool writable = false;  // `fd` is open for writing (needed for an exclusive lock)
  // Open-file-description locks: descriptors that carried the lock before
  // a writer's took over (a reader may still read through one).
  std::vector<int> spare;
  short type = F_UNLCK;
  int shared = 0;
  int exclusive = 0;
  int sole = 0;
  bool adopted = false;        // the sole holder lets the other threads share it
  std::vector<Parked> parked;  // classic locks: descriptors closed meanwhile
  TurnQueue *turns = nullptr;  // owned with the other entries that share it
  // The file that replaced this one under its name, in this one's turn.
  bool replaced = false;
  dev_t next_dev = 0;
  ino_t next_ino = 0;
};

// Guards the table and the mechanism's change from undecided.  Every
// descriptor the library closes while classic locks may be in use is closed
// under it, so no close can slip between a lookup and a lock.  Never held
// while a lock is waited for.
pthread_mutex_t table_lk = PTHREAD_MUTEX_INITIALIZER;
// Exists only while some file is locked, so that nothing the library
// allocates for locks outlives the operations that use it.
std::vector<LockedFile> *table = nullptr;
// Signalled, with table_lk, whenever a turn of any file passes on.
pthread_cond_t turn_passed = PTHREAD_COND_INITIALIZER;

class TableHold {
 public:
  TableHold() { pthread_mutex_lock(&table_lk); }
  ~TableHold() { pthread_mutex_unlock(&table_lk); }
  TableHold(const TableHold &) = delete;
  TableHold &operator=(const TableHold &) = delete;
};

// The calling thread's kd_set_lock_wait setting, in milliseconds, once it
// has made one; the default of the process until then.
thread_local unsigned int thread_wait_ms = 0;
thread_local bool thread_wait_set = false;
std::atomic<unsigned int> default_wait_ms{0};

unsigned int effective_wait_ms() {
  return thread_wait_set ? thread_wait_ms : default_wait_ms.load(std::memory_order_relaxed);
}

// Jitter of the retry pauses: a small generator per thread, seeded from the
// clock and the thread's own address, so that threads and processes that
// start waiting together do not keep retrying in step.
thread_local std::uint32_t jitter_state = 0;

std::uint32_t next_jitter() {
  if (jitter_state == 0) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    std::uint64_t seed = static_cast<std::uint64_t>(t.tv_nsec) ^
                         (static_cast<std::uint64_t>(t.tv_sec) << 20) ^
                         reinterpret_cast<std::uintptr_t>(&jitter_state) ^
                         (static_cast<std::uint64_t>(getpid()) << 32);
    jitter_state = static_cast<std::uint32_t>(seed ^ (seed >> 32)) | 1u;
  }
  // xorshift32
  jitter_state ^= jitter_state << 13;
  jitter_state ^= jitter_state >> 17;
  jitter_state ^= jitter_state << 5;
  return jitter_state;
}

std::int64_t monotonic_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

LockedFile *find(dev_t dev, ino_t ino) {
  if (!table) return nullptr;
  for (LockedFile &f : *table) {
    if (f.dev == dev && f.ino == ino) return &f;
  }
  return nullptr;
}

// Enters a file whose lock is taken through `fd`, which the table then
// owns.  On an allocation failure the descriptor (and its lock) is dropped
// and the exception passes on.
LockedFile *insert(dev_t dev, ino_t ino, int fd, short type) {
  try {
    std::unique_ptr<std::vector<LockedFile>> fresh;
    if (!table) fresh.reset(new std::vector<LockedFile>());
    std::vector<LockedFile> &t = table ? *table : *fresh;
    std::unique_ptr<TurnQueue> turns(new TurnQueue());
    LockedFile f;
    f.dev = dev;
    f.ino = ino;
    f.fd = fd;
    f.type = type;
    f.turns = turns.get();
    t.push_back(std::move(f));
    turns.release();
    if (fresh) table = fresh.release();
    return &table->back();
  } catch (...) {
    ::close(fd);
    throw;
  }
}

void leave_queue(TurnQueue *turns) {
  if (--turns->files == 0) delete turns;
}

// Unlocks and closes every descriptor of the file, and forgets it.  The
// close alone releases a classic lock (any close of the file does).  An
// open-file-description lock is unlocked first: a child may share the
// description, and its lock would outlive the close.  Such a child cannot
// be ruled out: one made without the fork handlers (_Fork, clone) keeps
// its copies of every descriptor, the table's and those opened but not yet
// handed over, for as long as it lives.
void drop(LockedFile *f) {
  if (mechanism.load(std::memory_order_acquire) != LockMechanism::classic)
    lock_whole_file(f->fd, F_UNLCK);
  for (const Parked &p : f->parked) ::close(p.fd);
  for (int fd : f->spare) ::close(fd);
  ::close(f->fd);
  leave_queue(f->turns);
  std::size_t i = static_cast<std::size_t>(f - table->data());
  if (i + 1 != table->size()) (*table)[i] = std::move(table->back());
  table->pop_back();
  if (table->empty()) {
    delete table;
    table = nullptr;
  }
}

// A new entry for a file that replaced another one still in the table
// (whose holders wait for their turn) joins that one's queue: the file may
// have had no holder between its writer and them.  Table held.
void join_replaced_queue(LockedFile *f) {
  for (LockedFile &old : *table) {
    if (&old == f || !old.replaced || old.next_dev != f->dev || old.next_ino != f->ino) continue;
    leave_queue(f->turns);
    f->turns = old.turns;
    f->turns->files += 1;
    return;
  }
}

short wanted_type(const LockedFile &f) { return f.exclusive || f.sole ? F_WRLCK : F_RDLCK; }

// Locks a new entry for the file open on `fd` with `type`, through a
// duplicate of `fd`, or through `fd` itself when it is `handed` over (it is
// then released to the table once locked).  Table held.
int enter(int fd, const struct stat &st, short type, LockedFile *&out, UniqueFd *handed) {
  int own = handed ? fd : fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return -1;  // no descriptor: not a refused lock
  int rc = lock_whole_file(own, type);
  if (rc != 0) {
    if (!handed) ::close(own);
    return rc;
  }
  // insert() closes the descriptor when it fails.
  if (handed) handed->release();
  out = insert(st.st_dev, st.st_ino, own, type);
  out->writable = (fcntl(own, F_GETFL) & O_ACCMODE) != O_RDONLY;
  return 0;
}

// Makes the shared lock of `f` exclusive in place, through a descriptor
// open for writing (readers open the file for reading only): the table's
// own when it is one; with classic locks, which belong to the process,
// the writer's `fd`; else a duplicate of `fd` takes over from the table's
// descriptor: it shares the lock first, the old one then lets go of its
// share, and the new one is upgraded, so that the file is never without a
// lock of the process.  The old descriptor stays open until the file leaves
// the table, since the reader that handed it over may still read through
// it.  On refusal the lock stays shared.  Table held.
int upgrade(LockedFile &f, int fd) {
  if (f.writable) return lock_whole_file(f.fd, F_WRLCK);
  if (mechanism.load(std::memory_order_acquire) == LockMechanism::classic)
    return lock_whole_file(fd, F_WRLCK);
  f.spare.reserve(f.spare.size() + 1);
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return -1;  // no descriptor: not a refused lock
  if (int rc = lock_whole_file(own, F_RDLCK)) {
    ::close(own);
    return rc;
  }
  lock_whole_file(f.fd, F_UNLCK);
  f.spare.push_back(f.fd);
  f.fd = own;
  f.writable = true;
  return lock_whole_file(own, F_WRLCK);
}

}  // namespace

LockWait thread_lock_wait() { return LockWait{effective_wait_ms()}; }

unsigned int set_thread_lock_wait(unsigned int ms) {
  unsigned int previous = effective_wait_ms();
  thread_wait_ms = ms;
  thread_wait_set = true;
  return previous;
}

unsigned int set_default_lock_wait(unsigned int ms) {
  return default_wait_ms.exchange(ms, std::memory_order_relaxed);
}

LockWait side_file_lock_wait() {
  const unsigned int ms = effective_wait_ms();
  return LockWait{ms != 0 && ms < kSideFileLockWaitMs ? ms : kSideFileLockWaitMs};
}

LockRetry::LockRetry(LockWait wait) {
  if (wait.ms != 0) deadline_ns_ = monotonic_ns() + static_cast<std::int64_t>(wait.ms) * 1000000;
}

namespace {
void sleep_ns(std::int64_t ns) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  nanosleep(&ts, nullptr);
}
}  // namespace

bool LockRetry::pause_briefly() {
  if (deadline_ns_ == 0) return false;
  const std::int64_t left_ns = deadline_ns_ - monotonic_ns();
  if (left_ns <= 0) return false;
  const std::int64_t us = 750 + next_jitter() % 501;
  sleep_ns(std::min(left_ns, us * 1000));
  return true;
}

bool LockRetry::pause() {
  if (deadline_ns_ == 0) return false;
  const std::int64_t left_ns = deadline_ns_ - monotonic_ns();
  if (left_ns <= 0) return false;
  // 75% to 125% of the nominal step, kept within 1 to 25 ms.
  std::int64_t us = static_cast<std::int64_t>(step_us_) * (750 + next_jitter() % 501) / 1000;
  us = std::max<std::int64_t>(1000, std::min<std::int64_t>(25000, us));
  if (step_us_ < 25000) step_us_ = std::min(25000u, step_us_ * 2);
  const std::int64_t ns = std::min(left_ns, us * 1000);
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  // A signal ends the pause early; the next try comes sooner, the deadline
  // stays.
  nanosleep(&ts, nullptr);
  return true;
}

LockMechanism lock_mechanism_for_testing() { return mechanism.load(std::memory_order_acquire); }

bool select_lock_mechanism_for_testing(LockMechanism wanted) {
  TableHold hold;
  if (table) return false;
  if (!KDCONF_HAVE_OFD_LOCKS && wanted != LockMechanism::classic) return false;
  mechanism.store(wanted, std::memory_order_release);
  return true;
}

std::size_t locked_files_for_testing() {
  TableHold hold;
  return table ? table->size() : 0;
}

namespace {

// Sets a lock of `type` on `len` bytes from `start` through `fd` with the
// mechanism in use, without waiting: 0, or -errno.
int lock_range(int fd, short type, off_t start, off_t len) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  for (;;) {
    LockMechanism m = mechanism.load(std::memory_order_acquire);
    int cmd = F_SETLK;
#if KDCONF_HAVE_OFD_LOCKS
    if (m != LockMechanism::classic) cmd = kOfdSetLock;
#endif
    if (fcntl(fd, cmd, &fl) == 0) {
      if (m == LockMechanism::undecided) {
        mechanism.compare_exchange_strong(m, LockMechanism::ofd, std::memory_order_acq_rel);
      }
      return 0;
    }
    int err = errno;
    // A kernel without open-file-description locks refuses their commands
    // with EINVAL: from then on the process uses classic locks.  The first
    // lock is always taken with the table held (see FileLockHold), so no
    // close can run unguarded across the change.
    if (ofd_locks_missing(err) && m == LockMechanism::undecided) {
      mechanism.compare_exchange_strong(m, LockMechanism::classic, std::memory_order_acq_rel);
      continue;
    }
    return -err;
  }
}

}  // namespace

int lock_whole_file(int fd, short type) { return lock_range(fd, type, 0, kWritersTurnByte); }

namespace {
off_t turn_byte(Turn turn) { return turn == Turn::readers ? kReadersTurnByte : kWritersTurnByte; }

// Whether a lock of another holder on `len` bytes from `start` of the file
// open on `fd` refuses one of `type`.
bool refused_by_other(int fd, short type, off_t start, off_t len) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = len;
  int cmd = F_GETLK;
#if KDCONF_HAVE_OFD_LOCKS
  if (mechanism.load(std::memory_order_acquire) == LockMechanism::ofd) cmd = kOfdGetLock;
#endif
  return fcntl(fd, cmd, &fl) == 0 && fl.l_type != F_UNLCK;
}
}  // namespace

bool turn_claimed(int fd, Turn turn) { return refused_by_other(fd, F_WRLCK, turn_byte(turn), 1); }

bool write_locked_by_other(int fd) { return refused_by_other(fd, F_RDLCK, 0, kWritersTurnByte); }

namespace {
// The claims held in the process (TurnClaim::enlist), table held.
TurnClaim *claims = nullptr;

bool names_file(int fd, dev_t dev, ino_t ino) {
  struct stat st;
  return fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}
}  // namespace

void TurnClaim::enlist() {
  prev_ = nullptr;
  next_ = claims;
  if (claims) claims->prev_ = this;
  claims = this;
}

void TurnClaim::delist() {
  if (prev_) prev_->next_ = next_;
  if (next_) next_->prev_ = prev_;
  if (claims == this) claims = next_;
  prev_ = next_ = nullptr;
}

void TurnClaim::claim(UniqueFd fd) {
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0) return;
  if (held() && (st.st_dev != dev_ || st.st_ino != ino_)) drop();
  // Closed before the table is taken (a close may take it); with classic
  // locks the close ends the claim, which is taken again below.
  if (held()) fd.reset();
  TableHold hold;
  if (held()) {
    lock_range(fd_, F_RDLCK, turn_byte(turn_), 1);
    return;
  }
  // With the table held: the process's first lock decides the mechanism.
  if (lock_range(fd.get(), F_RDLCK, turn_byte(turn_), 1) != 0) return;
  fd_ = fd.release();
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  enlist();
}

void TurnClaim::keep(UniqueFd &fd) {
  if (!held() || !names_file(fd.get(), dev_, ino_)) return;
  claim(std::move(fd));
}

void TurnClaim::drop() {
  if (!held()) return;
  {
    TableHold hold;
    lock_range(fd_, F_UNLCK, turn_byte(turn_), 1);
    delist();
  }
  // Closed as every descriptor of the library is: with classic locks, a
  // descriptor of a file the process holds locked meanwhile waits there.
  close_descriptor(fd_);
  fd_ = -1;
}

void forget_claims_after_fork() {
  for (TurnClaim *c = claims; c;) {
    TurnClaim *next = c->next_;
    ::close(c->fd_);
    c->fd_ = -1;
    c->prev_ = c->next_ = nullptr;
    c = next;
  }
  claims = nullptr;
}

void yield_to_waiting_readers(int replaced, int written, std::int64_t write_ns) {
  const std::int64_t at_most = std::max(std::int64_t(kWriterYieldMs) * 1000000, write_ns);
  const std::int64_t deadline = monotonic_ns() + std::min(at_most, kWriterYieldCapNs);
  while ((replaced >= 0 && turn_claimed(replaced)) || (written >= 0 && turn_claimed(written))) {
    if (monotonic_ns() >= deadline) return;
    sleep_ns(250000);
  }
}

void close_descriptor(int fd) noexcept {
  if (fd < 0) return;
  int saved = errno;
  if (mechanism.load(std::memory_order_acquire) == LockMechanism::ofd) {
    ::close(fd);
    errno = saved;
    return;
  }
  TableHold hold;
  struct stat st;
  LockedFile *f = nullptr;
  if (table && mechanism.load(std::memory_order_relaxed) == LockMechanism::classic &&
      fstat(fd, &st) == 0)
    f = find(st.st_dev, st.st_ino);
  if (!f) {
    ::close(fd);
  } else {
    int flags = fcntl(fd, F_GETFL);
    try {
      f->parked.push_back(Parked{fd, flags < 0 ? -1 : (flags & kReuseFlags)});
    } catch (...) {
      // Out of memory: the descriptor stays open, since closing it would
      // drop the lock of its file.
    }
  }
  errno = saved;
}

int open_file(const char *path, int flags, mode_t mode) {
  if (mechanism.load(std::memory_order_acquire) == LockMechanism::classic &&
      (flags & kNeverReused) == 0) {
    TableHold hold;
    struct stat st;
    LockedFile *f = nullptr;
    if (table && ((flags & O_NOFOLLOW) ? lstat(path, &st) : stat(path, &st)) == 0 &&
        S_ISREG(st.st_mode))
      f = find(st.st_dev, st.st_ino);
    if (f) {
      for (std::size_t i = 0; i < f->parked.size(); ++i) {
        if (f->parked[i].flags != (flags & kReuseFlags)) continue;
        int fd = f->parked[i].fd;
        if (fcntl(fd, F_SETFL, flags) != 0 ||
            fcntl(fd, F_SETFD, (flags & O_CLOEXEC) ? FD_CLOEXEC : 0) != 0 ||
            lseek(fd, 0, SEEK_SET) != 0)
          break;  // left parked; a new descriptor is opened
        f->parked[i] = f->parked.back();
        f->parked.pop_back();
        return fd;
      }
    }
  }
  return ::open(path, flags, mode);
}

int FileLockHold::acquire(int fd, const struct stat &st, LockKind kind, LockWait wait) {
  return retry_refused_lock(wait, [&] { return take(fd, st, kind, false); });
}

int FileLockHold::acquire_unless_written(int fd, const struct stat &st) {
  return take(fd, st, LockKind::shared, true);
}

int FileLockHold::acquire_handing_over(UniqueFd &fd, const struct stat &st, LockKind kind) {
  return take(fd.get(), st, kind, false, &fd);
}

int FileLockHold::take(int fd, const struct stat &st, LockKind kind, bool unless_written,
                       UniqueFd *handed) {
  release();
  TableHold hold;
  LockedFile *f = find(st.st_dev, st.st_ino);
  if (kind == LockKind::sole) {
    // Another thread's hold on the file refuses it as another process's
    // lock does.
    if (f) return -EAGAIN;
    if (int rc = enter(fd, st, F_WRLCK, f, nullptr)) return rc;
    f->sole = 1;
  } else {
    if (f && ((f->sole && !f->adopted) || (unless_written && f->type == F_WRLCK))) return -EAGAIN;
    short type = kind == LockKind::exclusive ? F_WRLCK : F_RDLCK;
    if (!f) {
      if (int rc = enter(fd, st, type, f, handed)) return rc;
      join_replaced_queue(f);
    } else if (type == F_WRLCK && f->type != F_WRLCK) {
      // On refusal the shared lock stays as it was.
      if (int rc = upgrade(*f, fd)) return rc;
      f->type = F_WRLCK;
    }
    (kind == LockKind::exclusive ? f->exclusive : f->shared) += 1;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  kind_ = kind;
  held_ = true;
  return 0;
}

int FileLockHold::adopt(int fd, FileLockHold *replaced) {
  release();
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  TableHold hold;
  LockedFile *f = find(st.st_dev, st.st_ino);
  if (!f || !f->sole || f->type != F_WRLCK) return -1;
  LockedFile *old = replaced && replaced->held_ && replaced->in_turn_
                        ? find(replaced->dev_, replaced->ino_)
                        : nullptr;
  f->exclusive += 1;
  f->adopted = true;
  if (old) {
    // The turn on the replaced file becomes this one's: one turn in one
    // queue, passed on when this hold goes.
    leave_queue(f->turns);
    f->turns = old->turns;
    f->turns->files += 1;
    old->replaced = true;
    old->next_dev = st.st_dev;
    old->next_ino = st.st_ino;
    replaced->in_turn_ = false;
  } else {
    // No other thread can have asked for the turn of a file held solely.
    f->turns->serving = f->turns->next_ticket++;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  kind_ = LockKind::exclusive;
  held_ = true;
  in_turn_ = true;
  return 0;
}

void FileLockHold::take_turn() {
  if (!held_ || in_turn_ || kind_ == LockKind::sole) return;
  TableHold hold;
  wait_for_turn();
}

void FileLockHold::take_turn_after(FileLockHold &previous) {
  if (!held_ || in_turn_ || kind_ == LockKind::sole) {
    previous.release();
    return;
  }
  {
    TableHold hold;
    LockedFile *f = find(dev_, ino_);
    LockedFile *old =
        previous.held_ && previous.in_turn_ ? find(previous.dev_, previous.ino_) : nullptr;
    if (f && old && f->turns == old->turns) {
      previous.in_turn_ = false;
      in_turn_ = true;
    }
  }
  previous.release();
  take_turn();
}

void FileLockHold::take_over(FileLockHold &other) {
  release();
  dev_ = other.dev_;
  ino_ = other.ino_;
  kind_ = other.kind_;
  held_ = other.held_;
  in_turn_ = other.in_turn_;
  other.held_ = false;
  other.in_turn_ = false;
}

void FileLockHold::wait_for_turn() {
  LockedFile *f = find(dev_, ino_);
  if (!f) return;
  const unsigned int ticket = f->turns->next_ticket++;
  // The entry stays while this hold does; it may move within the table.
  while ((f = find(dev_, ino_))->turns->serving != ticket)
    pthread_cond_wait(&turn_passed, &table_lk);
  in_turn_ = true;
}

void FileLockHold::release() {
  if (!held_) return;
  held_ = false;
  TableHold hold;
  LockedFile *f = find(dev_, ino_);
  if (!f) return;
  if (in_turn_) {
    in_turn_ = false;
    f->turns->serving += 1;
    pthread_cond_broadcast(&turn_passed);
  }
  switch (kind_) {
    case LockKind::shared: f->shared -= 1; break;
    case LockKind::exclusive: f->exclusive -= 1; break;
    case LockKind::sole:
      f->sole -= 1;
      f->adopted = false;
      break;
  }
  if (f->exclusive == 0 && f->shared == 0 && f->sole == 0) {
    drop(f);
  } else if (f->type == F_WRLCK && wanted_type(*f) == F_RDLCK) {
    // The last writer leaves while readers remain: back to a shared lock,
    // atomically, so the readers are never without one.
    if (lock_whole_file(f->fd, F_RDLCK) == 0) f->type = F_RDLCK;
  }
}

void lock_table_before_fork() { pthread_mutex_lock(&table_lk); }

void lock_table_after_fork_parent() { pthread_mutex_unlock(&table_lk); }

void lock_table_after_fork_child() {
  jitter_state = 0;  // the child's pauses differ from the parent's
  // The parent's threads that waited for a turn are not in the child.
  const pthread_cond_t fresh = PTHREAD_COND_INITIALIZER;
  std::memcpy(&turn_passed, &fresh, sizeof fresh);
  // The claims are those of the parent's threads too.
  forget_claims_after_fork();
  if (table) {
    // The holders were threads of the parent; the child has none.  Its
    // copies of the descriptors are closed, never unlocked: a classic lock
    // is not inherited, and an open file description lock belongs to the
    // parent's description too.
    for (LockedFile &f : *table) {
      for (const Parked &p : f.parked) ::close(p.fd);
      for (int fd : f.spare) ::close(fd);
      ::close(f.fd);
      leave_queue(f.turns);
    }
    delete table;
    table = nullptr;
  }
  pthread_mutex_unlock(&table_lk);
}

namespace {
// The table's stage of the fork handlers, the last one, registered when
// the library is loaded: the handlers must be in place before any thread
// can be inside the library when another forks.
const ForkHandlers lock_table_fork = {lock_table_before_fork, lock_table_after_fork_parent,
                                      lock_table_after_fork_child};
const ForkStageEntry lock_table_fork_stage(ForkStage::record_locks, lock_table_fork);
}  // namespace

}  // namespace kdconf

// Settings, not calls of the store: they cannot fail and leave the
// thread's kd_last_error() as it was, so that a program may set them
// between a failed call and the question why.
extern "C" unsigned int kd_set_lock_wait(unsigned int ms) {
  return kdconf::set_thread_lock_wait(ms);
}

extern "C" unsigned int kd_set_default_lock_wait(unsigned int ms) {
  return kdconf::set_default_lock_wait(ms);
}
