// Waiting for locks: kd_set_lock_wait's retries of a refused record lock,
// and the bounded waits for the locks of temporary, pending and signature
// files that another process holds (planted there, or a stopped writer):
// every call returns while the lock is still held, leaves the files as they
// were, and the process's reads of other files go on meanwhile.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/fault.h"
#include "foundation/lock_table.h"
#include "support/store_root.h"

namespace {

using kdtest::StoreRoot;

bool is_lock_conflict(int rc) { return rc == -EAGAIN || rc == -EACCES; }

// Sets the calling thread's wait for a scope.
class ScopedLockWait {
 public:
  explicit ScopedLockWait(unsigned int ms) : previous_(kd_set_lock_wait(ms)) {}
  ~ScopedLockWait() { kd_set_lock_wait(previous_); }

 private:
  unsigned int previous_;
};

// Another process that runs `body` and then keeps what it took (locks, a
// write it stopped in) until the object goes or release() kills it.
// `body` gets a descriptor to write one byte to once it holds everything;
// it then waits (or stops itself) and never returns.
class OtherProcess {
 public:
  explicit OtherProcess(const std::function<void(int ready)> &body) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      alarm(120);  // never outlives a test that lost track of it
      body(ready[1]);
      _exit(1);  // gave up before it held anything
    }
    close(ready[1]);
    char c = 0;
    held_ = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
  }
  ~OtherProcess() { release(); }
  bool held() const { return held_; }
  // Ends the process; the kernel drops its locks with it.
  void release() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

void signal_ready(int ready) {
  char y = 'y';
  (void)!write(ready, &y, 1);
}

// A process that holds a classic record lock of `type` on `path`, which it
// creates when missing (a file planted at a temporary name).
OtherProcess *lock_in_other_process(const std::string &path, short type) {
  return new OtherProcess([path, type](int ready) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) return;
    signal_ready(ready);
    for (;;) pause();
  });
}

// Reads another file in a thread of its own, over and over, while an
// operation runs in the test's thread.
class UnrelatedReads {
 public:
  explicit UnrelatedReads(const char *cfg) : cfg_(cfg) {
    thread_ = std::thread([this] {
      while (!stop_) {
        char buf[16];
        if (kd_getcfg(cfg_, "g", "k", buf, sizeof buf) == 0 && std::strcmp(buf, "other") == 0)
          ++done_;
        else
          ++failed_;
      }
    });
  }
  ~UnrelatedReads() { finish(); }
  // True once the thread has completed another read after this call: the
  // process's reads are not held up (waits at most a minute).
  bool goes_on() {
    const long before = done_;
    for (int i = 0; i < 6000 && done_ == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done_ > before;
  }
  long failed() {
    finish();
    return failed_;
  }

 private:
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const char *cfg_;
  std::atomic<bool> stop_{false};
  std::atomic<long> done_{0}, failed_{0};
  std::thread thread_;
};

TEST(LockWait, ReturnsThePreviousSettingPerThread) {
  EXPECT_EQ(0u, kd_set_lock_wait(1000));
  EXPECT_EQ(1000u, kd_set_lock_wait(250));
  unsigned int in_other_thread = 99, after_in_other_thread = 99;
  std::thread([&] {
    in_other_thread = kd_set_lock_wait(7);
    after_in_other_thread = kd_set_lock_wait(0);
  }).join();
  EXPECT_EQ(0u, in_other_thread);
  EXPECT_EQ(7u, after_in_other_thread);
  EXPECT_EQ(250u, kd_set_lock_wait(0));
  EXPECT_EQ(0u, kd_set_lock_wait(0));
}

// The default wait: followed by every thread that has set no wait of its
// own, those started before the default was set included; a thread's own
// setting, 0 too, takes its place.
TEST(LockWait, TheDefaultIsTheWaitOfEveryThreadWithoutItsOwn) {
  StoreRoot root;
  root.add("a.xml", "<c><g><k>v</k></g></c>\n");
  std::unique_ptr<OtherProcess> writer(lock_in_other_process(root.path("a.xml"), F_WRLCK));
  ASSERT_TRUE(writer->held());
  std::atomic<int> step{0};
  int rc_follows = 0, rc_own_zero = 0;
  unsigned int own_before = 99;
  std::atomic<bool> released{false}, returned_early{false};
  // Started before the default is set.
  std::thread follows([&] {
    while (step == 0) std::this_thread::yield();
    char buf[16];
    rc_follows = kd_getcfg("a.xml", "g", "k", buf, sizeof buf);
    returned_early = !released;
  });
  std::atomic<bool> own_set{false};
  std::thread own_zero([&] {
    own_before = kd_set_lock_wait(0);
    own_set = true;
    while (step == 0) std::this_thread::yield();
    char buf[16];
    rc_own_zero = kd_getcfg("a.xml", "g", "k", buf, sizeof buf);
  });
  while (!own_set) std::this_thread::yield();
  EXPECT_EQ(0u, kd_set_default_lock_wait(5000));
  step = 1;
  own_zero.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  released = true;
  writer->release();
  follows.join();
  EXPECT_EQ(5000u, kd_set_default_lock_wait(0));
  EXPECT_EQ(0, rc_follows);
  EXPECT_FALSE(returned_early) << "the read returned while the lock was still held";
  EXPECT_TRUE(is_lock_conflict(rc_own_zero)) << rc_own_zero;
  EXPECT_EQ(0u, own_before) << "the wait a thread had was the default, 0 then";
  // kd_set_lock_wait reports the default a thread followed until then.
  unsigned int followed = 99;
  kd_set_default_lock_wait(700);
  std::thread([&] { followed = kd_set_lock_wait(0); }).join();
  kd_set_default_lock_wait(0);
  EXPECT_EQ(700u, followed);
}

TEST(LockWait, GuardedCallsWaitForALockReleasedMeanwhile) {
  StoreRoot root;
  root.add("a.xml", "<c><g><k>v</k></g></c>\n");
  char buf[16];
  {
    std::unique_ptr<OtherProcess> writer(lock_in_other_process(root.path("a.xml"), F_WRLCK));
    ASSERT_TRUE(writer->held());
    // No wait: refused at once, as without the setting.
    EXPECT_TRUE(is_lock_conflict(kd_getcfg("a.xml", "g", "k", buf, sizeof buf)));
    // A wait that runs out while the lock is held: refused all the same.
    {
      ScopedLockWait wait(50);
      EXPECT_TRUE(is_lock_conflict(kd_setcfg("a.xml", "g", "k", "w", 1)));
    }
    // Released after about 100 ms of a wait of a second.
    ScopedLockWait wait(1000);
    std::atomic<bool> returned{false};
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(returned) << "the read returned while the lock was still held";
      writer->release();
    });
    EXPECT_EQ(0, kd_getcfg("a.xml", "g", "k", buf, sizeof buf));
    returned = true;
    release.join();
    EXPECT_STREQ("v", buf);
  }
  // The batch and the write wait the same way.
  {
    std::unique_ptr<OtherProcess> reader(lock_in_other_process(root.path("a.xml"), F_RDLCK));
    ASSERT_TRUE(reader->held());
    ASSERT_EQ(0, kd_prepare_setcfg("a.xml", "g", "k", "b", 1));
    EXPECT_TRUE(is_lock_conflict(kd_finalize_setcfg("a.xml")));
    ScopedLockWait wait(1000);
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      reader->release();
    });
    EXPECT_EQ(0, kd_finalize_setcfg("a.xml"));
    release.join();
  }
  EXPECT_EQ(0, kd_getcfg("a.xml", "g", "k", buf, sizeof buf));
  EXPECT_STREQ("b", buf);
}

// The next report of a change of `name` by the watch `w`, waited for up to
// `ms`: true once it came.
bool watch_reports_change(kd_watch *w, const char *name, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    kd_watch_event ev;
    int rc;
    while ((rc = kd_watch_next(w, &ev)) == 1)
      if (ev.kind == KD_WATCH_CHANGED && std::strcmp(ev.cfgname, name) == 0) return true;
    if (rc < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {kd_watch_fd(w), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

// A writer in another process that writes the file again and again, each
// write waiting for the file as long as it may: every reader that waits
// gets the file between two writes (it claims its turn, and the writer
// gives way), every time, long before its wait runs out; so do a check and
// a watch, which never waits but looks again soon.
TEST(LockWait, ReadersAreNeverOvertakenForEverByAWriterThatWritesAgainAndAgain) {
  StoreRoot root;
  // Large enough that a write takes far longer than the moment between two
  // writes, which a reader that merely tries again rarely hits.  A slow
  // build (sanitizers, valgrind, the emulator) writes a quarter of it, and
  // every call may wait six times as long: each must wait for the write
  // under way, however slow.
  const bool slow = kdtest::stress_rounds(2) < 2;
  std::string doc = "<c><g><k>0</k></g><pad>";
  for (int i = 0; i < (slow ? 1024 : 4096); ++i) doc += "<p>" + std::string(56, 'x') + "</p>";
  root.add("a.xml", doc + "</pad></c>\n");
  OtherProcess writer([](int ready) {
    kd_set_lock_wait(10000);
    for (long n = 1;; ++n) {
      const std::string v = std::to_string(n);
      if (kd_setcfg("a.xml", "g", "k", v.c_str(), static_cast<unsigned int>(v.size())) != 0) return;
      if (n == 1) signal_ready(ready);
    }
  });
  ASSERT_TRUE(writer.held());
  const char *names[] = {"a.xml"};
  std::unique_ptr<kd_watch, void (*)(kd_watch *)> w(kd_watch_open(names, 1, 0), kd_watch_close);
  ASSERT_NE(nullptr, w);
  const int kWaitMs = slow ? 30000 : 5000;
  ScopedLockWait wait(kWaitMs);
  struct Case {
    const char *what;
    std::function<bool()> gets_file;
    int times;
  };
  const Case cases[] = {
      {"kd_getcfg",
       [] {
         char buf[32];
         return kd_getcfg("a.xml", "g", "k", buf, sizeof buf) == 0 && std::atoi(buf) > 0;
       },
       10},
      {"kd_readcfg",
       [] {
         char *data = nullptr;
         size_t len = 0;
         const bool ok = kd_readcfg("a.xml", &data, &len) == 0 && len > 0;
         std::free(data);
         return ok;
       },
       10},
      {"kd_check_signcfg", [] { return kd_check_signcfg(nullptr, "a.xml") == 1; }, 10},
      // A report needs a whole write and a look after it: a longer wait for
      // a slow build.
      {"kd_watch_next", [&] { return watch_reports_change(w.get(), "a.xml", 4 * kWaitMs); }, 5},
  };
  for (const Case &c : cases) {
    int got = 0;
    std::string why;
    for (int i = 0; i < c.times; ++i) {
      if (c.gets_file())
        ++got;
      else
        why = kd_strerror(kd_last_error());
    }
    EXPECT_EQ(c.times, got) << c.what << ": " << why;
  }
}

// Readers in other processes that read the file again and again, their
// reads overlapping so that the file is hardly ever without a reader:
// a writer that waits claims its turn, the readers that come after it let
// it in, and every write gets the file long before its wait runs out.
TEST(LockWait, AWriterIsNeverKeptOutForEverByReadersThatFollowOneAnother) {
  StoreRoot root;
  // As above: a slow build writes a quarter of the file, and waits longer.
  const bool slow = kdtest::stress_rounds(2) < 2;
  std::string doc = "<c><g><k>0</k></g><pad>";
  for (int i = 0; i < (slow ? 1024 : 4096); ++i) doc += "<p>" + std::string(56, 'x') + "</p>";
  root.add("a.xml", doc + "</pad></c>\n");
  std::vector<std::unique_ptr<OtherProcess>> readers;
  for (int r = 0; r < 4; ++r)
    readers.push_back(std::make_unique<OtherProcess>([](int ready) {
      // Every read digests the file: each holds its lock for a while.
      setenv("KDCONF_NO_CACHE", "1", 1);
      kd_set_lock_wait(10000);
      for (long n = 0;; ++n) {
        char buf[32];
        if (kd_getcfg("a.xml", "g", "k", buf, sizeof buf) != 0) return;
        if (n == 0) signal_ready(ready);
      }
    }));
  for (const auto &r : readers) ASSERT_TRUE(r->held());
  ScopedLockWait wait(slow ? 30000 : 5000);
  int written = 0;
  for (int i = 1; i <= 10; ++i) {
    const std::string v = std::to_string(i);
    if (kd_setcfg("a.xml", "g", "k", v.c_str(), static_cast<unsigned int>(v.size())) == 0)
      ++written;
  }
  EXPECT_EQ(10, written);
}

// ---- Locks on the temporary, pending and signature files ---------------------

struct Files {
  std::string cfg, sig;
};

Files files_of(const StoreRoot &root, const std::string &cfg, const std::string &flat) {
  return {kdtest::read_file(root.path(cfg)), kdtest::read_file(root.path("sig/" + flat + ".sig"))};
}

enum class Operation { setcfg, finalize, signcfg };

int run(Operation op, const char *cfg) {
  switch (op) {
    case Operation::setcfg: return kd_setcfg(cfg, "g", "k", "new", 3);
    case Operation::finalize:
      return kd_prepare_setcfg(cfg, "g", "k", "new", 3) == 0 ? kd_finalize_setcfg(cfg) : -99;
    case Operation::signcfg: return kd_signcfg(nullptr, cfg);
  }
  return -99;
}

struct Planted {
  const char *name;  // relative to the root, held by another process
  Operation op;
  const char *what;
};

const Planted kPlanted[] = {
    {"a.xml.kdconf-tmp", Operation::setcfg, "the file's temporary name, kd_setcfg"},
    {"a.xml.kdconf-tmp", Operation::finalize, "the file's temporary name, kd_finalize_setcfg"},
    {"sig/a.xml.sig.pending.kdconf-tmp", Operation::setcfg,
     "the pending signature's temporary name, kd_setcfg"},
    {"sig/a.xml.sig.pending.kdconf-tmp", Operation::finalize,
     "the pending signature's temporary name, kd_finalize_setcfg"},
    {"sig/a.xml.sig.kdconf-tmp", Operation::signcfg, "the signature's temporary name, kd_signcfg"},
};

TEST(SideFileLocks, APlantedFileHeldByAnotherProcessFailsTheCallInBoundedTime) {
  for (const Planted &p : kPlanted) {
    SCOPED_TRACE(p.what);
    StoreRoot root;
    root.add("a.xml", "<c><g><k>old</k></g></c>\n");
    root.add("other.xml", "<c><g><k>other</k></g></c>\n");
    const Files before = files_of(root, "a.xml", "a.xml");
    std::unique_ptr<OtherProcess> holder(lock_in_other_process(root.path(p.name), F_RDLCK));
    ASSERT_TRUE(holder->held());
    {
      UnrelatedReads reads("other.xml");
      const int rc = run(p.op, "a.xml");
      // Returned while the lock is still held, as a refused lock.
      if (p.op == Operation::signcfg)
        EXPECT_EQ(-1, rc);
      else
        EXPECT_TRUE(is_lock_conflict(rc)) << rc;
      EXPECT_TRUE(reads.goes_on());
      EXPECT_EQ(0, reads.failed());
    }
    const Files after = files_of(root, "a.xml", "a.xml");
    EXPECT_EQ(before.cfg, after.cfg);
    EXPECT_EQ(before.sig, after.sig);
    EXPECT_FALSE(kdtest::file_exists(root.path("sig/a.xml.sig.pending")));
    EXPECT_TRUE(kdtest::file_exists(root.path(p.name))) << "a live holder's file was removed";
    EXPECT_EQ(1, kd_check_signcfg(nullptr, "a.xml"));

    // With a wait of the thread's own the call outlasts a holder that lets
    // go meanwhile.
    ScopedLockWait wait(2000);
    std::thread release([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      holder->release();
    });
    EXPECT_EQ(0, p.op == Operation::finalize ? kd_finalize_setcfg("a.xml") : run(p.op, "a.xml"));
    release.join();
    EXPECT_EQ(1, kd_check_signcfg(nullptr, "a.xml"));
    EXPECT_FALSE(kdtest::file_exists(root.path(p.name)));
  }
}

TEST(SideFileLocks, ALongWaitOfOneThreadIsCutToTheBoundSoOtherThreadsGoOn) {
  StoreRoot root;
  root.add("a.xml", "<c><g><k>old</k></g></c>\n");
  root.add("other.xml", "<c><g><k>other</k></g></c>\n");
  std::unique_ptr<OtherProcess> holder(
      lock_in_other_process(root.path("sig/a.xml.sig.pending.kdconf-tmp"), F_RDLCK));
  ASSERT_TRUE(holder->held());
  using Clock = std::chrono::steady_clock;
  const unsigned int long_wait_ms = 20000;
  std::atomic<bool> write_started{false};
  int rc = 0, reason = 0;
  Clock::duration write_took{}, read_after{};
  const Clock::time_point start = Clock::now();
  std::thread writer([&] {
    ScopedLockWait wait(long_wait_ms);
    write_started = true;
    rc = kd_setcfg("a.xml", "g", "k", "new", 3);
    reason = kd_last_error();
    write_took = Clock::now() - start;
  });
  while (!write_started) std::this_thread::yield();
  char buf[16];
  // This thread waits for nothing of its own (its setting is 0).
  EXPECT_EQ(0, kd_getcfg("other.xml", "g", "k", buf, sizeof buf));
  read_after = Clock::now() - start;
  writer.join();
  EXPECT_STREQ("other", buf);
  EXPECT_EQ(-EAGAIN, rc);
  EXPECT_EQ(KD_ELOCKED, reason);
  // Both ended while the holder still held the lock, long before the
  // writer's own setting would have run out (generous: no tight timing).
  const auto half = std::chrono::milliseconds(long_wait_ms / 2);
  EXPECT_LT(write_took, half);
  EXPECT_LT(read_after, half);
  EXPECT_GE(write_took, std::chrono::milliseconds(kdconf::kSideFileLockWaitMs / 2));
}

// A writer thread that retries its write, each try stalled for the bound by
// a lock another process holds on a side file, delays no read of another
// file by another thread: each read takes far less than the bound.
TEST(SideFileLocks, AWriterStalledAgainAndAgainNeverDelaysReadsOfOtherFiles) {
  StoreRoot root;
  root.add("a.xml", "<c><g><k>old</k></g></c>\n");
  root.add("other.xml", "<c><g><k>other</k></g></c>\n");
  std::unique_ptr<OtherProcess> holder(
      lock_in_other_process(root.path("sig/a.xml.sig.pending.kdconf-tmp"), F_RDLCK));
  ASSERT_TRUE(holder->held());
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  std::atomic<int> stalled_writes{0};
  std::thread writer([&] {
    while (!stop) {
      if (is_lock_conflict(kd_setcfg("a.xml", "g", "k", "new", 3))) ++stalled_writes;
    }
  });
  Clock::duration worst{};
  long reads = 0, failed = 0;
  while (stalled_writes < 3) {
    char buf[16];
    const Clock::time_point start = Clock::now();
    if (kd_getcfg("other.xml", "g", "k", buf, sizeof buf) != 0 || std::strcmp(buf, "other") != 0)
      ++failed;
    worst = std::max(worst, Clock::now() - start);
    ++reads;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(0, failed);
  EXPECT_GT(reads, 3);
  // Far below the bound: a read that waited for one stalled try would take
  // nearly all of it.
  EXPECT_LT(worst, std::chrono::milliseconds(kdconf::kSideFileLockWaitMs / 2))
      << "a read waited for the stalled writer";
}

TEST(SideFileLocks, AStoppedWriterOfANameSharingTheSignatureBlocksNobody) {
  StoreRoot root;
  kdtest::make_dirs(root.path("sub"));
  const std::string doc = "<c><g><k>old</k></g></c>\n";
  root.add("sub/x.xml", doc);
  root.add("sub_x.xml", doc);  // equal bytes: both match the shared signature
  root.add("other.xml", "<c><g><k>other</k></g></c>\n");
  const Files before = files_of(root, "sub_x.xml", "sub_x.xml");
  // A writer of sub/x.xml stopped while it writes the pending signature: it
  // holds its file's lock and that of the pending signature's temporary
  // file, both shared with every writer of sub_x.xml's signature.
  const std::string cfg = root.path("sub/x.xml");
  const std::string temp = root.path("sig/sub_x.xml.sig.pending.kdconf-tmp");
  OtherProcess writer([&](int ready) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int fd = open(cfg.c_str(), O_RDWR);
    if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0) return;
    int tmp = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (tmp < 0 || fcntl(tmp, F_SETLK, &fl) != 0 || write(tmp, "01234567", 8) != 8) return;
    signal_ready(ready);
    raise(SIGSTOP);
    for (;;) pause();
  });
  ASSERT_TRUE(writer.held());
  UnrelatedReads reads("other.xml");
  EXPECT_TRUE(is_lock_conflict(kd_setcfg("sub_x.xml", "g", "k", "new", 3)));
  EXPECT_TRUE(reads.goes_on());
  char buf[16];
  EXPECT_EQ(0, kd_getcfg("sub_x.xml", "g", "k", buf, sizeof buf));
  EXPECT_STREQ("old", buf);
  EXPECT_EQ(0, reads.failed());
  const Files after = files_of(root, "sub_x.xml", "sub_x.xml");
  EXPECT_EQ(before.cfg, after.cfg);
  EXPECT_EQ(before.sig, after.sig);
  EXPECT_TRUE(kdtest::file_exists(temp));
}

// Where the signer of the other process stops: halfway through writing the
// signature's temporary file, which it holds locked.
int stop_ready_fd = -1;
int stop_halfway(const char *point) {
  if (std::strcmp(point, "replace:half-written") == 0) {
    signal_ready(stop_ready_fd);
    raise(SIGSTOP);
  }
  return 0;
}

TEST(SideFileLocks, AStalledSignerDelaysOtherSignersOnlyForTheBound) {
  StoreRoot root;
  root.add("a.xml", "<c><g><k>old</k></g></c>\n");
  root.add("other.xml", "<c><g><k>other</k></g></c>\n");
  const Files before = files_of(root, "a.xml", "a.xml");
  OtherProcess signer([](int ready) {
    stop_ready_fd = ready;
    kdconf::fault_hook_for_testing = stop_halfway;
    kd_signcfg(nullptr, "a.xml");
  });
  ASSERT_TRUE(signer.held());
  UnrelatedReads reads("other.xml");
  EXPECT_EQ(-1, kd_signcfg(nullptr, "a.xml"));
  EXPECT_TRUE(reads.goes_on());
  EXPECT_EQ(before.sig, files_of(root, "a.xml", "a.xml").sig);
  // A guarded write does not need the signature's temporary file.
  EXPECT_EQ(0, kd_setcfg("a.xml", "g", "k", "new", 3));
  EXPECT_EQ(0, reads.failed());
  EXPECT_EQ(1, kd_check_signcfg(nullptr, "a.xml"));
}

}  // namespace
