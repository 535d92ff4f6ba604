// The record lock as other processes see it: refused at once while another
// process holds a conflicting lock, and held without a gap, of the right
// kind, for the whole of a guarded operation, whatever other threads of the
// process do with the same file meanwhile.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/fault.h"
#include "store/store.h"
#include "support/child.h"
#include "support/store_root.h"

namespace {

using kdtest::StoreRoot;

bool is_lock_conflict(int rc) { return rc == -EAGAIN || rc == -EACCES; }

TEST(RecordLock, AnotherProcessesLockIsRefusedAtOnce) {
  StoreRoot root;
  root.add("a.xml", "<c><g><k>v</k></g></c>\n");
  char buf[16];
  {
    kdtest::HeldElsewhere exclusive(root.path("a.xml"), F_WRLCK);
    ASSERT_TRUE(exclusive.held());
    EXPECT_TRUE(is_lock_conflict(kd_getcfg("a.xml", "g", "k", buf, sizeof buf)));
    EXPECT_TRUE(is_lock_conflict(kd_setcfg("a.xml", "g", "k", "w", 1)));
    ASSERT_EQ(0, kd_prepare_setcfg("a.xml", "g", "k", "b", 1));
    EXPECT_TRUE(is_lock_conflict(kd_finalize_setcfg("a.xml")));
  }
  {
    kdtest::HeldElsewhere shared(root.path("a.xml"), F_RDLCK);
    ASSERT_TRUE(shared.held());
    EXPECT_EQ(0, kd_getcfg("a.xml", "g", "k", buf, sizeof buf));
    EXPECT_STREQ("v", buf);
    EXPECT_TRUE(is_lock_conflict(kd_setcfg("a.xml", "g", "k", "w", 1)));
    EXPECT_TRUE(is_lock_conflict(kd_finalize_setcfg("a.xml")));
  }
  // Once the other process is gone the queued edit applies.
  EXPECT_EQ(0, kd_finalize_setcfg("a.xml"));
  EXPECT_EQ(0, kd_getcfg("a.xml", "g", "k", buf, sizeof buf));
  EXPECT_STREQ("b", buf);
}

// Another process that probes the file's lock with F_GETLK, continuously,
// between start() and stop(): through a descriptor opened at start() (the
// file as it was) and through the name opened afresh for every probe (the
// file that replaced it, once replaced).
class LockProber {
 public:
  LockProber(const std::string &path, short query) {
    if (pipe(cmd_) != 0 || pipe(resp_) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) run(path, query);
    close(cmd_[0]);
    close(resp_[1]);
  }
  ~LockProber() {
    close(cmd_[1]);
    close(resp_[0]);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  void start() {
    send('S');
    char ack;
    (void)!read(resp_[0], &ack, 1);
  }
  // Returns {probes made, probes that found the file unlocked or weaker}.
  std::pair<long, long> stop() {
    send('E');
    long result[2] = {0, 0};
    (void)!read(resp_[0], result, sizeof result);
    return {result[0], result[1]};
  }

 private:
  void send(char c) { (void)!write(cmd_[1], &c, 1); }

  // The lock type a request of `query` finds in its way.
  static short blocking_type(int fd, short query) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = query;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &fl) != 0) return -1;
    return fl.l_type;
  }

  [[noreturn]] void run(const std::string &path, short query) {
    close(cmd_[1]);
    close(resp_[0]);
    char c;
    if (read(cmd_[0], &c, 1) != 1) _exit(0);
    int old_fd = open(path.c_str(), O_RDWR);
    // A shared-lock query is blocked only by an exclusive lock; an
    // exclusive query by any lock.
    short want = query == F_RDLCK ? F_WRLCK : -2;
    auto ok = [&](short got) {
      return want == -2 ? (got == F_RDLCK || got == F_WRLCK) : got == want;
    };
    long probes = 0, bad = 0;
    bool acked = false;
    for (;;) {
      short by_old = blocking_type(old_fd, query);
      int fd = open(path.c_str(), O_RDONLY);
      short by_name = fd >= 0 ? blocking_type(fd, query) : -1;
      if (fd >= 0) close(fd);
      ++probes;
      if (!ok(by_old) || !ok(by_name)) ++bad;
      if (!acked) {
        char a = 'A';
        (void)!write(resp_[1], &a, 1);
        acked = true;
      }
      struct pollfd p = {cmd_[0], POLLIN, 0};
      if (poll(&p, 1, 0) == 1) break;
    }
    long result[2] = {probes, bad};
    (void)!write(resp_[1], result, sizeof result);
    (void)!read(cmd_[0], &c, 1);
    _exit(0);
  }

  pid_t pid_ = -1;
  int cmd_[2] = {-1, -1};
  int resp_[2] = {-1, -1};
};

// The prober runs from the moment the operation has read the file (its
// locks are all taken) until it has saved and signed the file: across the
// parse, the edit, the digests and the save.
LockProber *active_prober = nullptr;
std::atomic<int> windows{0};
std::pair<long, long> window_result;
int probe_window_hook(const char *point) {
  if (!active_prober) return 0;
  if (std::strcmp(point, "store:read") == 0) {
    // Give the other threads of the test time to reach the file's lock.
    usleep(20000);
    active_prober->start();
  } else if (std::strcmp(point, "store:saved") == 0) {
    window_result = active_prober->stop();
    active_prober = nullptr;
    ++windows;
  }
  return 0;
}

class LongWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // About 3 MB: digest, parse and save take long enough for many probes.
    root_.add("big.xml", kdtest::config_document(2000, 10, 120));
    kdconf::fault_hook_for_testing = probe_window_hook;
  }
  void TearDown() override {
    kdconf::fault_hook_for_testing = nullptr;
    active_prober = nullptr;
  }
  StoreRoot root_;
};

TEST_F(LongWrite, ExclusiveLockHeldThroughoutAsSeenFromOutside) {
  LockProber prober(root_.path("big.xml"), F_RDLCK);
  active_prober = &prober;
  ASSERT_EQ(0, kd_setcfg("big.xml", "g1999", "k9", "new", 3));
  ASSERT_EQ(1, windows.exchange(0));
  EXPECT_GT(window_result.first, 0);
  EXPECT_EQ(0, window_result.second) << "probes that found no exclusive lock";
}

TEST_F(LongWrite, ReadersInOtherThreadsDoNotWeakenIt) {
  LockProber prober(root_.path("big.xml"), F_RDLCK);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    char buf[256];
    while (!done) {
      // Each read opens the file, takes its share of the lock, waits for
      // the file's turn and at last releases its share; none of it may weaken the
      // writer's exclusive lock.
      if (kd_getcfg("big.xml", "g0", "k0", buf, sizeof buf) == 0) ++reads;
      kd_check_signcfg(nullptr, "big.xml");
    }
  });
  while (reads == 0) usleep(1000);
  active_prober = &prober;
  int rc = kd_setcfg("big.xml", "g0", "k1", "new", 3);
  done = true;
  reader.join();
  ASSERT_EQ(0, rc);
  ASSERT_EQ(1, windows.exchange(0));
  EXPECT_GT(window_result.first, 0);
  EXPECT_EQ(0, window_result.second) << "probes that found no exclusive lock";
}

TEST_F(LongWrite, ChecksAndParsesInOtherThreadsDoNotDropIt) {
  // Each of these opens the file on a descriptor of its own and is done
  // with it long before the write ends; closing it must not drop the
  // writer's lock.  The write waits, locked, until each has run meanwhile
  // (on a busy machine one round can outlast the write).
  static std::atomic<long> calls{0};
  static long calls_in_window = 0;
  LockProber prober(root_.path("big.xml"), F_RDLCK);
  std::atomic<bool> done{false};
  const std::string path = root_.path("big.xml");
  std::thread other([&] {
    while (!done) {
      kd_check_signcfg(nullptr, "big.xml");
      ++calls;
      xmlFreeDoc(xml_get_doc(path.c_str()));
      ++calls;
      std::free(kdconf_get_keyval(path.c_str(), "k3"));
      ++calls;
    }
  });
  while (calls == 0) usleep(1000);
  kdconf::fault_hook_for_testing = [](const char *point) {
    static long at_start;
    int rc = probe_window_hook(point);
    if (std::strcmp(point, "store:read") == 0) {
      at_start = calls;
      for (int waited = 0; calls - at_start < 4 && waited < 120000; ++waited) usleep(1000);
    }
    if (std::strcmp(point, "store:saved") == 0) calls_in_window = calls - at_start;
    return rc;
  };
  active_prober = &prober;
  int rc = kd_setcfg("big.xml", "g1000", "k5", "new", 3);
  done = true;
  other.join();
  ASSERT_EQ(0, rc);
  ASSERT_EQ(1, windows.exchange(0));
  EXPECT_GE(calls_in_window, 4) << "checks and parses during the write";
  EXPECT_GT(window_result.first, 0);
  EXPECT_EQ(0, window_result.second) << "probes that found no exclusive lock";
}

TEST_F(LongWrite, SharedLockSurvivesOtherThreadsOpeningAndClosingTheFile) {
  // A guarded read holds the shared lock while another thread checks the
  // signature and parses the same file on descriptors of its own; closing
  // them must not drop the reader's lock.
  LockProber prober(root_.path("big.xml"), F_WRLCK);
  std::atomic<bool> done{false};
  kdconf::fault_hook_for_testing = [](const char *point) {
    if (std::strcmp(point, "store:checked") == 0 && active_prober) {
      active_prober->start();
      usleep(200000);
      window_result = active_prober->stop();
      active_prober = nullptr;
      ++windows;
    }
    return 0;
  };
  // A descriptor the caller opens and closes itself drops a classic lock:
  // only the library's own opens are tried then.
  const bool callers_own_close =
      kdconf::lock_mechanism_for_testing() != kdconf::LockMechanism::classic;
  std::thread other([&] {
    while (!done) {
      kd_check_signcfg(nullptr, "big.xml");
      xmlFreeDoc(xml_get_doc(root_.path("big.xml").c_str()));
      if (callers_own_close) {
        int fd = open(root_.path("big.xml").c_str(), O_RDONLY);
        if (fd >= 0) close(fd);
      }
    }
  });
  active_prober = &prober;
  char buf[256];
  int rc = kd_getcfg("big.xml", "g0", "k0", buf, sizeof buf);
  done = true;
  other.join();
  ASSERT_EQ(0, rc);
  ASSERT_EQ(1, windows.exchange(0));
  EXPECT_GT(window_result.first, 0);
  EXPECT_EQ(0, window_result.second) << "probes that found the file unlocked";
}

TEST(RecordLock, MechanismIsTheOneThisRunExpects) {
  // Under refuse_ofd_locks the kernel refuses open-file-description locks
  // (EINVAL), or fails them with another error, which is no refusal.
  const char *expect = std::getenv("KDCONF_EXPECT_LOCKS");
  if (expect && std::strcmp(expect, "ENOLCK") == 0) {
    kdtest::TempDir dir;
    kdtest::ScopedEnv root_env("KD_CFG_ROOT", dir.path().c_str());
    kdtest::write_file(dir / "a.xml", "<c><g><k>v</k></g></c>\n");
    EXPECT_EQ(-1, kd_signcfg(nullptr, "a.xml"));  // its replacement cannot lock
    char buf[8];
    EXPECT_EQ(-ENOLCK, kd_getcfg("a.xml", "g", "k", buf, sizeof buf));
    EXPECT_EQ(kdconf::LockMechanism::undecided, kdconf::lock_mechanism_for_testing());
    return;
  }
  bool classic = expect && std::strcmp(expect, "classic") == 0;
#ifdef KDCONF_NO_OFD_LOCKS
  classic = true;  // built without open-file-description locks
#endif
  StoreRoot root;
  root.add("a.xml", "<c><g><k>v</k></g></c>\n");
  char buf[8];
  ASSERT_EQ(0, kd_getcfg("a.xml", "g", "k", buf, sizeof buf));
  EXPECT_EQ(classic ? kdconf::LockMechanism::classic : kdconf::LockMechanism::ofd,
            kdconf::lock_mechanism_for_testing());
}

// Where the reader and the writer below stop, each on its own thread.
std::atomic<int> takeover_phase{0};
thread_local const char *takeover_stop = nullptr;
int stop_for_takeover(const char *point) {
  if (!takeover_stop || std::strcmp(point, takeover_stop) != 0) return 0;
  takeover_phase += 1;
  const int resume = takeover_phase + 1;
  while (takeover_phase < resume) std::this_thread::yield();
  return 0;
}

// A reader thread locks the file first, through a descriptor open for
// reading only; a writer thread then makes the lock exclusive, which needs
// a descriptor open for writing, while the reader still holds the file.
// Seen from another process the file stays locked throughout, and the
// write goes through.
TEST(RecordLock, AWriterThreadMakesAReadersLockExclusiveWithoutAGap) {
  StoreRoot root;
  root.add("a.xml", "<c><g><k>v</k></g></c>\n");
  LockProber prober(root.path("a.xml"), F_WRLCK);
  takeover_phase = 0;
  kdconf::fault_hook_for_testing = stop_for_takeover;
  int read_rc = 1, write_rc = 1;
  std::thread reader([&] {
    takeover_stop = "store:read";  // holding the shared lock and the turn
    char buf[16];
    read_rc = kd_getcfg("a.xml", "g", "k", buf, sizeof buf);
  });
  while (takeover_phase != 1) std::this_thread::yield();
  prober.start();
  std::thread writer([&] {
    takeover_stop = "store:saved";  // the new file in place, still held
    write_rc = kd_setcfg("a.xml", "g", "k", "w", 1);
  });
  // The writer takes its share of the lock, then waits for the reader's turn.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  takeover_phase = 2;
  reader.join();
  while (takeover_phase != 3) std::this_thread::yield();
  const std::pair<long, long> probes = prober.stop();
  takeover_phase = 4;
  writer.join();
  kdconf::fault_hook_for_testing = nullptr;
  EXPECT_EQ(0, read_rc);
  EXPECT_EQ(0, write_rc);
  EXPECT_GT(probes.first, 0);
  EXPECT_EQ(0, probes.second) << "another process found the file unlocked";
  char buf[16];
  EXPECT_EQ(0, kd_getcfg("a.xml", "g", "k", buf, sizeof buf));
  EXPECT_STREQ("w", buf);
}

TEST(RecordLock, ThreadsOfOneProcessNeverRefuseEachOther) {
  StoreRoot root;
  root.add("a.xml", kdtest::config_document(4, 4, 8));
  const std::size_t open_before = kdtest::entries("/proc/self/fd").size();
  std::atomic<int> refused{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      char buf[64];
      for (int i = 0; i < 100; ++i) {
        int rc = (i + t) % 3 == 0 ? kd_setcfg("a.xml", "g1", "k1", std::to_string(i).c_str(), 8)
                                  : kd_getcfg("a.xml", "g1", "k1", buf, sizeof buf);
        if (rc < -1) ++refused;
        if (rc == -1) ++failed;
      }
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(0, refused.load());
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(1, kd_check_signcfg(nullptr, "a.xml"));
  // Descriptors kept open while the lock was held are all closed with it.
  EXPECT_EQ(open_before, kdtest::entries("/proc/self/fd").size());
}

// A child made without the fork handlers: _Fork, as a signal handler or a
// program that wants none of them forks (where the C library has it).
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
constexpr bool kForkWithoutHandlers = true;
pid_t fork_without_handlers() { return _Fork(); }
#else
constexpr bool kForkWithoutHandlers = false;
pid_t fork_without_handlers() { return -1; }
#endif

// The table carries a lock through the very descriptor it was handed and
// closes it at the end.  A child forked after the open keeps a copy of the
// descriptor, and so of its open file description, for as long as it lives;
// so does one forked while the table holds it, when it was made without the
// fork handlers (with them, it closes its copy at once).  The lock must end
// with the hold in every case.
TEST(RecordLock, HandedOverDescriptorsLockEndsWithTheHoldThoughAChildKeepsACopy) {
  StoreRoot root;
  root.add("a.xml", "<c><g><k>v</k></g></c>\n");
  const std::string path = root.path("a.xml");
  enum Fork { never, after_open, while_held };
  struct Case {
    Fork when;
    bool handlers;  // forked through fork(), which runs the fork handlers
    const char *what;
  };
  const Case cases[] = {
      {never, true, "no child"},
      {after_open, true, "a child forked after the open"},
      {while_held, true, "a child forked while held"},
      {after_open, false, "a child made without the fork handlers after the open"},
      {while_held, false, "a child made without the fork handlers while held"},
  };
  for (const Case &c : cases) {
    const Fork when = c.when;
    SCOPED_TRACE(c.what);
    if (!c.handlers && !kForkWithoutHandlers) continue;
    int release[2] = {-1, -1};
    ASSERT_EQ(0, pipe(release));
    pid_t child = -1;
    auto fork_child = [&] {
      child = c.handlers ? fork() : fork_without_handlers();
      if (child == 0) {
        close(release[1]);
        char byte;
        (void)!read(release[0], &byte, 1);
        _exit(0);
      }
    };
    const std::size_t open_before = kdtest::entries("/proc/self/fd").size();
    kdconf::UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    struct stat st;
    ASSERT_EQ(0, fstat(fd.get(), &st));
    const int number = fd.get();
    if (when == after_open) fork_child();
    {
      kdconf::FileLockHold hold;
      ASSERT_EQ(0, hold.acquire_handing_over(fd, st, kdconf::LockKind::shared));
      EXPECT_FALSE(fd.valid()) << "the table took the descriptor";
      EXPECT_GE(fcntl(number, F_GETFD), 0) << "and keeps it open for the holder";
      {
        // A second hold on the file leaves its own descriptor with its opener.
        kdconf::UniqueFd other(open(path.c_str(), O_RDWR | O_CLOEXEC));
        kdconf::FileLockHold second;
        ASSERT_EQ(0, second.acquire_handing_over(other, st, kdconf::LockKind::shared));
        EXPECT_TRUE(other.valid());
      }
      if (c.handlers) {
        // The probe is forked through fork(), which runs the handlers: left
        // out beside a child made without them, so that the table hears of
        // no fork between the open and the end of the hold.
        kdtest::HeldElsewhere writer(path, F_WRLCK);
        EXPECT_FALSE(writer.held()) << "the shared lock is in force";
      }
      if (when == while_held) fork_child();
    }
    {
      kdtest::HeldElsewhere writer(path, F_WRLCK);
      EXPECT_TRUE(writer.held()) << "the lock outlived its hold";
    }
    EXPECT_EQ(open_before, kdtest::entries("/proc/self/fd").size());
    close(release[0]);
    close(release[1]);
    if (child > 0) waitpid(child, nullptr, 0);
  }
}

}  // namespace
