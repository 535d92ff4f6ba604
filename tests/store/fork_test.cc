// A program that forks while other threads are inside the library: the
// child's calls complete, and it neither shares nor drops the parent's
// record locks.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/lock_table.h"
#include "store/digest_cache.h"
#include "support/child.h"
#include "support/store_root.h"

namespace {

using kdtest::StoreRoot;

bool is_lock_conflict(int rc) { return rc == -EAGAIN || rc == -EACCES; }

// A forked child of a process whose threads are inside the library: its
// result comes over a pipe and it then ends at once, killed, since the
// parent's threads are not in it and an ordinary exit under valgrind would
// count what they own as lost.  A child that hangs is ended by its alarm.
int in_forked_child(const std::function<int()> &body) {
  kdtest::ChildOptions options;
  options.time_limit = 60;
  options.killed_after_result = true;
  return kdtest::in_child(body, options);
}

TEST(Fork, ChildrenOfAProcessWhoseThreadsWriteCanReadAndWrite) {
  StoreRoot root;
  root.add("busy.xml", "<c><g><k>0</k></g></c>\n");
  root.add("own.xml", "<c><g><k>0</k></g></c>\n");
  std::atomic<bool> stop{false};
  std::atomic<long> writes{0};
  std::vector<std::thread> threads;
  // Two threads that are inside the library nearly all the time, one of
  // them in batches.  Their holds overlap, so the file's lock is hardly ever
  // free.
  threads.emplace_back([&] {
    for (long i = 0; !stop; ++i) {
      const std::string v = std::to_string(i);
      if (kd_setcfg("busy.xml", "g", "k", v.c_str(), static_cast<unsigned>(v.size())) == 0)
        ++writes;
      usleep(500);  // lets the children's retries in now and then
    }
  });
  threads.emplace_back([&] {
    char buf[32];
    for (long i = 0; !stop; ++i) {
      const std::string v = std::to_string(i);
      kd_getcfg("busy.xml", "g", "k", buf, sizeof buf);
      if (kd_prepare_setcfg("busy.xml", "g", "k", v.c_str(), static_cast<unsigned>(v.size())) == 0)
        kd_finalize_setcfg("busy.xml");
      usleep(500);
    }
  });
  while (writes < 5) usleep(1000);
  constexpr int kForks = 25;
  for (int n = 0; n < kForks; ++n) {
    const int status = in_forked_child([n] {
      char buf[32];
      const std::string v = "child-" + std::to_string(n);
      int code = 0;
      if (kd_getcfg("own.xml", "g", "k", buf, sizeof buf) != 0) code |= 1;
      if (kd_setcfg("own.xml", "g", "k", v.c_str(), static_cast<unsigned>(v.size())) != 0)
        code |= 2;
      if (kd_getcfg("own.xml", "g", "k", buf, sizeof buf) != 0 || v != buf) code |= 4;
      // The file the parent's threads are writing: to the child they are
      // another process, whose lock it may find held (and never its own).
      kd_set_lock_wait(100);
      int rc = kd_setcfg("busy.xml", "g", "k", v.c_str(), static_cast<unsigned>(v.size()));
      if (rc != 0 && !is_lock_conflict(rc)) code |= 8;
      rc = kd_getcfg("busy.xml", "g", "k", buf, sizeof buf);
      if (rc != 0 && !is_lock_conflict(rc)) code |= 16;
      return code;
    });
    EXPECT_EQ(0, status) << "child " << n
                         << " (bits: 1, 4 read, 2 write, 8 write and 16 read of the "
                            "busy file; -1 hung or crashed)";
  }
  stop = true;
  for (auto &t : threads) t.join();
  EXPECT_EQ(1, kd_check_signcfg(nullptr, "busy.xml"));
  EXPECT_EQ(1, kd_check_signcfg(nullptr, "own.xml"));
}

TEST(Fork, TheChildStartsWithoutTheParentsLocksAndCache) {
  StoreRoot root;
  root.add("a.xml", "<c><g><k>v</k></g></c>\n");
  const std::string path = root.path("a.xml");
  // The parent remembers the file and holds its exclusive lock through the
  // lock table, as a guarded write in another thread would.
  const std::int64_t granularity = kdconf::digest_cache::granularity_for_testing();
  kdconf::digest_cache::set_granularity_for_testing(-1000000000000);
  char buf[16];
  ASSERT_EQ(0, kd_getcfg("a.xml", "g", "k", buf, sizeof buf));
  kdconf::digest_cache::set_granularity_for_testing(granularity);
  // Files on tmpfs are never remembered: then there is no cache to inherit.
  const bool remembered = kdconf::digest_cache::holds_for_testing(path.c_str());
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(0, fstat(fd, &st));
  kdconf::FileLockHold hold;
  ASSERT_EQ(0, hold.acquire(fd, st, kdconf::LockKind::exclusive));

  const int status = in_forked_child([&] {
    int code = 0;
    if (remembered && kdconf::digest_cache::holds_for_testing(path.c_str())) code |= 1;
    // Another process's lock to the child: refused, not shared.
    if (!is_lock_conflict(kd_getcfg("a.xml", "g", "k", buf, sizeof buf))) code |= 2;
    return code;
  });
  EXPECT_EQ(0, status) << "1: the cache was inherited, 2: the lock was; -1 hung or crashed";
  // The child's exit dropped nothing: another process still finds the file
  // locked.
  EXPECT_EQ(0, kdtest::in_child([&] {
              int probe = open(path.c_str(), O_RDONLY);
              struct flock fl;
              std::memset(&fl, 0, sizeof fl);
              fl.l_type = F_RDLCK;
              fl.l_whence = SEEK_SET;
              return probe >= 0 && fcntl(probe, F_GETLK, &fl) == 0 && fl.l_type == F_WRLCK ? 0 : 1;
            }));
  hold.release();
  close(fd);
  EXPECT_EQ(0, kd_getcfg("a.xml", "g", "k", buf, sizeof buf));
}

}  // namespace
