// Change notification: what kd_watch_next reports for each kind of change,
// what it never reports (a write in progress, a file another process keeps
// locked, a change that changes nothing), bursts, directories made later,
// a lost event queue and missing watches, and its descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/fault.h"
#include "kdconf.h"
#include "store/store.h"
#include "support/child.h"
#include "support/store_root.h"
#include "support/test_support.h"

namespace {

using kdtest::digest_of;
using kdtest::read_file;
using kdtest::write_file;

struct Seen {
  std::string name;  // "" for a notice without a name
  int kind = 0;
  std::string md2;  // the 16 bytes
  std::string data;
};

std::string describe(const Seen &e) { return e.name + " kind " + std::to_string(e.kind); }

// An open watch, closed when it goes.
class Watch {
 public:
  explicit Watch(kd_watch *w) : w_(w) {}
  ~Watch() { kd_watch_close(w_); }
  Watch(const Watch &) = delete;
  Watch &operator=(const Watch &) = delete;
  kd_watch *get() const { return w_; }

  // The next event, polling its descriptor as a daemon does; an event of
  // kind 0 when none came within `seconds` (a bound that only keeps a
  // failing test from hanging).
  Seen next(double seconds = 20) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    for (;;) {
      struct kd_watch_event ev;
      int rc = kd_watch_next(w_, &ev);
      EXPECT_GE(rc, 0) << kd_strerror(kd_last_error());
      if (rc == 1) {
        Seen s;
        s.name = ev.cfgname ? ev.cfgname : "";
        s.kind = ev.kind;
        s.md2.assign(reinterpret_cast<const char *>(ev.md2), 16);
        const char *data = nullptr;
        std::size_t len = 0;
        if (kd_watch_data(w_, &data, &len) == 0) s.data.assign(data, len);
        return s;
      }
      if (rc < 0) return Seen();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return Seen();
      struct pollfd p = {kd_watch_fd(w_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left));
    }
  }
  // Every event of the next `seconds`: long enough for a look that waits
  // for a quiet moment or a state that has to hold.
  std::vector<Seen> all(double seconds = 0.4) {
    std::vector<Seen> got;
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    while (std::chrono::steady_clock::now() < end) {
      double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
      Seen s = next(left);
      if (s.kind) got.push_back(s);
    }
    return got;
  }

 private:
  kd_watch *w_;
};

std::string text(const std::vector<Seen> &events) {
  std::string t;
  for (const Seen &e : events) t += describe(e) + "; ";
  return t;
}

class WatchTest : public kdtest::StoreTest {
 public:
  WatchTest() { kdtest::make_dirs(path("sig")); }
  void add_doc(const std::string &cfg, const std::string &value) {
    kdtest::make_dirs(path(cfg).substr(0, path(cfg).rfind('/')));
    const std::string doc = "<c><g><k>" + value + "</k></g></c>\n";
    ASSERT_EQ(kd_writecfg(cfg.c_str(), doc.data(), doc.size(), 0), 0);
  }
  void set(const char *cfg, const std::string &value) {
    ASSERT_EQ(kd_setcfg(cfg, "g", "k", value.c_str(), static_cast<unsigned>(value.size())), 0);
  }
  std::string md2_of(const std::string &cfg) { return digest_of(read_file(path(cfg))); }
};

TEST_F(WatchTest, ReportsEachCompletedChangeOnceWithTheDigestOfItsState) {
  add_doc("a.xml", "1");
  add_doc("dir/b.xml", "1");
  Watch w(kd_watch_open(nullptr, 0, KD_WATCH_DATA));
  ASSERT_NE(w.get(), nullptr) << kd_strerror(kd_last_error());

  set("a.xml", "2");
  Seen e = w.next();
  EXPECT_EQ(e.name, "a.xml");
  EXPECT_EQ(e.kind, KD_WATCH_CHANGED);
  EXPECT_EQ(e.md2, md2_of("a.xml"));
  EXPECT_EQ(e.data, read_file(path("a.xml")));

  // A write that fails, and one that changes nothing, write nothing; signing
  // a file again as it is changes nothing either.
  EXPECT_EQ(kd_setcfg("a.xml", "g", "nosuch", "x", 1), -1);
  set("a.xml", "2");
  ASSERT_EQ(kd_signcfg(nullptr, "dir/b.xml"), 0);
  // A file in a directory made after the watch opened.
  add_doc("new/sub/c.xml", "1");
  e = w.next();
  EXPECT_EQ(e.name, "new/sub/c.xml");
  EXPECT_EQ(e.kind, KD_WATCH_CREATED);
  EXPECT_EQ(e.md2, md2_of("new/sub/c.xml"));

  // A change made around the library.
  write_file(path("dir/b.xml"), "<c><g><k>forged</k></g></c>\n");
  e = w.next();
  EXPECT_EQ(e.name, "dir/b.xml");
  EXPECT_EQ(e.kind, KD_WATCH_MISMATCH);
  EXPECT_EQ(e.md2, md2_of("dir/b.xml"));
  EXPECT_EQ(e.data, "");
  // Signed again, it verifies with content other than before.
  ASSERT_EQ(kd_signcfg(nullptr, "dir/b.xml"), 0);
  e = w.next();
  EXPECT_EQ(describe(e), "dir/b.xml kind " + std::to_string(KD_WATCH_CHANGED));

  ASSERT_EQ(unlink((root() + "/sig/a.xml.sig").c_str()), 0);
  e = w.next();
  EXPECT_EQ(describe(e), "a.xml kind " + std::to_string(KD_WATCH_UNSIGNED));
  ASSERT_EQ(kd_removecfg("new/sub/c.xml"), 0);
  e = w.next();
  EXPECT_EQ(describe(e), "new/sub/c.xml kind " + std::to_string(KD_WATCH_REMOVED));
  EXPECT_EQ(e.md2, std::string(16, '\0'));
  // A whole directory that goes.
  ASSERT_EQ(kd_removecfg("dir/b.xml"), 0);
  e = w.next();
  EXPECT_EQ(describe(e), "dir/b.xml kind " + std::to_string(KD_WATCH_REMOVED));

  EXPECT_EQ(text(w.all()), "");
}

TEST_F(WatchTest, NamedFilesOnlyIncludingOnesCreatedLaterInNewDirectories) {
  add_doc("a.xml", "1");
  add_doc("b.xml", "1");
  const char *names[] = {"a.xml", "later/deep/x.xml"};
  Watch w(kd_watch_open(names, 2, 0));
  ASSERT_NE(w.get(), nullptr);
  set("b.xml", "2");
  add_doc("later/deep/other.xml", "1");
  add_doc("later/deep/x.xml", "1");
  Seen e = w.next();
  EXPECT_EQ(describe(e), "later/deep/x.xml kind " + std::to_string(KD_WATCH_CREATED));
  set("a.xml", "2");
  e = w.next();
  EXPECT_EQ(describe(e), "a.xml kind " + std::to_string(KD_WATCH_CHANGED));
  EXPECT_EQ(text(w.all()), "");
}

// What is known of a file when the watch opens is taken either from its
// status and signature (files older than the timestamps' granularity) or
// from a digest (newer ones); what is reported must not depend on which.
TEST_F(WatchTest, WhatIsReportedDoesNotDependOnHowTheStartWasTaken) {
  struct Case {
    const char *what;
    void (*before)(WatchTest &);  // before the watch opens
    void (*after)(WatchTest &);   // after
    int expected;                 // 0: nothing reported
  };
  const Case cases[] = {
      {"signed again as it is", [](WatchTest &) {},
       [](WatchTest &) { ASSERT_EQ(kd_signcfg(nullptr, "f.xml"), 0); }, 0},
      {"a write", [](WatchTest &) {}, [](WatchTest &t) { t.set("f.xml", "2"); }, KD_WATCH_CHANGED},
      {"tampered", [](WatchTest &) {},
       [](WatchTest &t) { write_file(t.path("f.xml"), "<c><g><k>x</k></g></c>\n"); },
       KD_WATCH_MISMATCH},
      {"removed", [](WatchTest &) {}, [](WatchTest &) { ASSERT_EQ(kd_removecfg("f.xml"), 0); },
       KD_WATCH_REMOVED},
      {"tampered before, signed after",
       [](WatchTest &t) { write_file(t.path("f.xml"), "<c><g><k>x</k></g></c>\n"); },
       [](WatchTest &) { ASSERT_EQ(kd_signcfg(nullptr, "f.xml"), 0); }, KD_WATCH_CHANGED},
      {"tampered before, restored after",
       [](WatchTest &t) {
         const std::string good = read_file(t.path("f.xml"));
         write_file(t.path("f.xml"), "<c><g><k>x</k></g></c>\n");
         write_file(t.path("saved"), good);
       },
       [](WatchTest &t) { write_file(t.path("f.xml"), read_file(t.path("saved"))); },
       KD_WATCH_CHANGED},
      {"tampered before, tampered again after",
       [](WatchTest &t) { write_file(t.path("f.xml"), "<c><g><k>x</k></g></c>\n"); },
       [](WatchTest &t) { write_file(t.path("f.xml"), "<c><g><k>y</k></g></c>\n"); },
       KD_WATCH_MISMATCH},
      {"tampered before, its signature touched after",
       [](WatchTest &t) { write_file(t.path("f.xml"), "<c><g><k>x</k></g></c>\n"); },
       [](WatchTest &t) { ASSERT_EQ(chmod(t.sig("f.xml").c_str(), 0640), 0); }, 0},
  };
  for (bool from_status : {true, false}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (from_status ? ", from the status" : ", from a digest"));
      add_doc("f.xml", "1");
      c.before(*this);
      kdconf::watch_set_racy_window_for_testing(from_status ? 0 : INT64_MAX / 2);
      {
        Watch w(kd_watch_open(nullptr, 0, 0));
        ASSERT_NE(w.get(), nullptr);
        c.after(*this);
        if (c.expected != 0) {
          Seen e = w.next();
          EXPECT_EQ(describe(e), "f.xml kind " + std::to_string(c.expected));
        }
        EXPECT_EQ(text(w.all(0.5)), "");
      }
      kdconf::watch_set_racy_window_for_testing(kdconf::digest_cache::kDefaultGranularityNs);
      unlink(path("f.xml").c_str());
      unlink(sig("f.xml").c_str());
    }
  }
}

TEST_F(WatchTest, AFileAnotherProcessKeepsLockedDelaysNoOtherReport) {
  add_doc("locked.xml", "1");
  add_doc("free.xml", "1");
  Watch w(kd_watch_open(nullptr, 0, 0));
  ASSERT_NE(w.get(), nullptr);
  {
    // As a writer holds it between its steps: the content replaced, its
    // signature not yet.
    kdtest::HeldElsewhere writer(path("locked.xml"), F_WRLCK);
    ASSERT_TRUE(writer.held());
    write_file(path("locked.xml"), "<c><g><k>half</k></g></c>\n");
    set("free.xml", "2");
    Seen e = w.next();
    EXPECT_EQ(describe(e), "free.xml kind " + std::to_string(KD_WATCH_CHANGED));
    EXPECT_EQ(text(w.all(0.5)), "");
    ASSERT_EQ(kd_signcfg(nullptr, "locked.xml"), 0);
  }
  // Once let go, the completed state: never the half-written one.
  Seen e = w.next();
  EXPECT_EQ(describe(e), "locked.xml kind " + std::to_string(KD_WATCH_CHANGED));
  EXPECT_EQ(e.md2, md2_of("locked.xml"));
  EXPECT_EQ(text(w.all()), "");
}

TEST_F(WatchTest, ABurstIsReportedAsFewEventsEndingWithItsFinalState) {
  add_doc("burst.xml", "0");
  Watch w(kd_watch_open(nullptr, 0, 0));
  ASSERT_NE(w.get(), nullptr);
  std::set<std::string> states;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 1; i <= 100; ++i) {
    set("burst.xml", std::to_string(i));
    states.insert(md2_of("burst.xml"));
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Every event until the final state, however slowly they come.
  std::vector<Seen> got;
  while (got.empty() || got.back().md2 != md2_of("burst.xml")) {
    Seen e = w.next();
    if (!e.kind) break;
    got.push_back(e);
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().md2, md2_of("burst.xml"));
  EXPECT_EQ(text(w.all(0.3)), "");
  // At most one look per tenth of a second while it lasts, and every state
  // reported one that a write completed.
  EXPECT_LE(got.size(), static_cast<std::size_t>(took / 0.1) + 3) << took << " s";
  for (const Seen &e : got) {
    EXPECT_EQ(e.kind, KD_WATCH_CHANGED);
    EXPECT_EQ(states.count(e.md2), 1u);
  }
}

TEST_F(WatchTest, CurrentStatesFirstWithTheirBytes) {
  add_doc("a.xml", "1");
  add_doc("d/b.xml", "1");
  write_file(path("d/b.xml"), "<c/>\n");
  Watch w(kd_watch_open(nullptr, 0, KD_WATCH_CURRENT | KD_WATCH_DATA));
  ASSERT_NE(w.get(), nullptr);
  // Only what verifies; the other file's state is what it changes from.
  std::vector<Seen> got = w.all(0.3);
  ASSERT_EQ(got.size(), 1u) << text(got);
  EXPECT_EQ(describe(got[0]), "a.xml kind " + std::to_string(KD_WATCH_PRESENT));
  EXPECT_EQ(got[0].data, read_file(path("a.xml")));
  EXPECT_EQ(got[0].md2, md2_of("a.xml"));
  ASSERT_EQ(kd_signcfg(nullptr, "d/b.xml"), 0);
  Seen e = w.next();
  EXPECT_EQ(describe(e), "d/b.xml kind " + std::to_string(KD_WATCH_CHANGED));
  EXPECT_EQ(e.data, "<c/>\n");
}

TEST_F(WatchTest, ALostEventQueueIsMadeGoodByLookingAgain) {
  add_doc("a.xml", "1");
  add_doc("b.xml", "1");
  add_doc("c.xml", "1");
  Watch w(kd_watch_open(nullptr, 0, KD_WATCH_DETAIL));
  ASSERT_NE(w.get(), nullptr);
  long queued = std::stol(read_file("/proc/sys/fs/inotify/max_queued_events"));
  ASSERT_LT(queued, 1000000) << "a queue too long to overflow here";
  // More events than the queue holds (two files in turn: the kernel folds
  // an event into the same one before it), then a change whose own events
  // are lost.
  for (long i = 0; i <= queued; ++i) chmod(path(i % 2 ? "b.xml" : "c.xml").c_str(), 0644);
  set("a.xml", "2");
  Seen e = w.next();
  EXPECT_EQ(describe(e), " kind " + std::to_string(KD_WATCH_RESCANNED));
  e = w.next();
  EXPECT_EQ(describe(e), "a.xml kind " + std::to_string(KD_WATCH_CHANGED));
  EXPECT_EQ(text(w.all(0.3)), "");
}

// The commit of the child below stops at `stop_point` (its first pass,
// after the first file of the commit is in place and signed): it says so
// on `stopped` and waits for a byte on `go`.
int stopped_fd = -1, go_fd = -1;
const char *stop_point = nullptr;
int stop_once(const char *point) {
  if (!stop_point || std::strcmp(point, stop_point) != 0) return 0;
  stop_point = nullptr;
  char byte = 's';
  if (write(stopped_fd, &byte, 1) != 1 || read(go_fd, &byte, 1) != 1) _exit(98);
  return 0;
}

// A commit of several files is reported once all of them are in place:
// while its journal names them, not one of them, even one already replaced
// and signed; then each once, with its new state.
TEST_F(WatchTest, ATransactionsFilesAreReportedOnlyOnceAllAreInPlace) {
  add_doc("a.xml", "1");
  add_doc("d/b.xml", "1");
  add_doc("other.xml", "1");
  Watch w(kd_watch_open(nullptr, 0, 0));
  ASSERT_NE(w.get(), nullptr);
  int stopped[2], go[2];
  ASSERT_EQ(pipe(stopped), 0);
  ASSERT_EQ(pipe(go), 0);
  const int status = kdtest::fork_and_wait(
      [&] {
        stopped_fd = stopped[1];
        go_fd = go[0];
        stop_point = "txn:signed-one";
        kdconf::fault_hook_for_testing = stop_once;
        kd_txn *t = kd_txn_begin();
        const std::string a = "<c><g><k>2</k></g></c>\n", b = "<c><g><k>3</k></g></c>\n";
        int rc = kd_txn_writecfg(t, "a.xml", a.data(), a.size(), 0) == 0 &&
                         kd_txn_writecfg(t, "d/b.xml", b.data(), b.size(), 0) == 0
                     ? kd_txn_commit(t)
                     : -1;
        kd_txn_free(t);
        return rc == 0 ? 0 : 1;
      },
      [&] {
        char byte;
        ASSERT_EQ(read(stopped[0], &byte, 1), 1);
        // Another file's change is reported meanwhile; the commit's are not.
        set("other.xml", "2");
        EXPECT_EQ(describe(w.next()), "other.xml kind " + std::to_string(KD_WATCH_CHANGED));
        EXPECT_EQ(text(w.all(0.5)), "");
        ASSERT_EQ(write(go[1], &byte, 1), 1);
      });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<Seen> got = {w.next(), w.next()};
  for (const Seen &e : w.all(0.3)) got.push_back(e);
  std::set<std::string> names;
  for (const Seen &e : got) {
    EXPECT_EQ(e.kind, KD_WATCH_CHANGED) << describe(e);
    EXPECT_EQ(e.md2, md2_of(e.name)) << e.name;
    names.insert(e.name);
  }
  EXPECT_EQ(got.size(), 2u) << text(got);
  EXPECT_EQ(names, (std::set<std::string>{"a.xml", "d/b.xml"})) << text(got);
  close(stopped[0]);
  close(stopped[1]);
  close(go[0]);
  close(go[1]);
}

int refuse_watches(const char *point) { return std::strcmp(point, "watch:add") == 0 ? -ENOSPC : 0; }

TEST_F(WatchTest, DirectoriesWithoutAWatchAreLookedAtEverySecond) {
  add_doc("d/a.xml", "1");
  kdconf::fault_hook_for_testing = refuse_watches;
  Watch w(kd_watch_open(nullptr, 0, KD_WATCH_DETAIL));
  kdconf::fault_hook_for_testing = nullptr;
  ASSERT_NE(w.get(), nullptr);
  std::vector<Seen> got = w.all(0.2);
  ASSERT_EQ(got.size(), 2u) << text(got);
  EXPECT_EQ(describe(got[0]), " kind " + std::to_string(KD_WATCH_UNWATCHED));
  EXPECT_EQ(describe(got[1]), "d kind " + std::to_string(KD_WATCH_UNWATCHED));
  set("d/a.xml", "2");
  Seen e = w.next(3);
  EXPECT_EQ(describe(e), "d/a.xml kind " + std::to_string(KD_WATCH_CHANGED));
  // The watches came with that look: later changes are seen at once.
  set("d/a.xml", "3");
  e = w.next(0.5);
  EXPECT_EQ(describe(e), "d/a.xml kind " + std::to_string(KD_WATCH_CHANGED));
}

TEST_F(WatchTest, EveryDescriptorIsCloseOnExec) {
  auto open_fds = [] {
    std::set<int> fds;
    DIR *d = opendir("/proc/self/fd");
    while (struct dirent *e = readdir(d))
      if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
    closedir(d);
    return fds;
  };
  add_doc("a.xml", "1");
  const std::set<int> before = open_fds();
  Watch w(kd_watch_open(nullptr, 0, 0));
  ASSERT_NE(w.get(), nullptr);
  std::set<int> added;
  for (int fd : open_fds())
    if (!before.count(fd)) added.insert(fd);
  EXPECT_TRUE(added.count(kd_watch_fd(w.get())));
  for (int fd : added) {
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the listing's own descriptor
    EXPECT_TRUE(flags & FD_CLOEXEC) << fd;
  }
}

TEST_F(WatchTest, RefusesBadArguments) {
  add_doc("a.xml", "1");
  const std::string too_long(kdconf::kMaxCfgName + 1, 'n');
  struct Case {
    std::vector<const char *> names;
    unsigned count, flags;
    int reason;
  };
  const Case cases[] = {
      {{}, 1, 0, KD_EINVAL},
      {{"../a.xml"}, 1, 0, KD_EINVAL},
      {{""}, 1, 0, KD_EINVAL},
      {{too_long.c_str()}, 1, 0, KD_EINVAL},
      {{"a.xml", nullptr}, 2, 0, KD_EINVAL},
      {{}, 0, 0x100, KD_EINVAL},
  };
  for (const Case &c : cases) {
    kd_watch *w = kd_watch_open(c.names.empty() ? nullptr : c.names.data(), c.count, c.flags);
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(kd_last_error(), c.reason);
    kd_watch_close(w);
  }
  {
    kdtest::ScopedEnv missing("KD_CFG_ROOT", (root() + "/nosuch").c_str());
    EXPECT_EQ(kd_watch_open(nullptr, 0, 0), nullptr);
    EXPECT_EQ(kd_last_error(), KD_ENOFILE);
  }
  struct kd_watch_event ev;
  EXPECT_EQ(kd_watch_next(nullptr, &ev), -1);
  EXPECT_EQ(kd_last_error(), KD_EINVAL);
  EXPECT_EQ(kd_watch_fd(nullptr), -1);
  const char *data;
  std::size_t len;
  Watch w(kd_watch_open(nullptr, 0, 0));
  EXPECT_EQ(kd_watch_data(w.get(), &data, &len), -1);
  kd_watch_close(nullptr);
}

}  // namespace
