// Transactions across files: what a commit makes of each kind of change,
// all or nothing when any file refuses, compare-and-set, locks, and
// readers in other processes that never see some files old and others new
// while commits run.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kdconf.h"
#include "support/child.h"
#include "support/store_root.h"

namespace {

using kdtest::read_file;
using kdtest::StoreRoot;

std::string doc_with(const std::string &value) {
  return "<?xml version=\"1.0\"?>\n<config>\n  <net>\n    <ip>" + value +
         "</ip>\n  </net>\n</config>\n";
}

std::string value_of(const char *cfg) {
  char buf[128] = {};
  if (kd_getcfg(cfg, "net", "ip", buf, sizeof buf - 1) != 0) return "<failed>";
  return buf;
}

std::vector<unsigned char> md2_of(const std::string &bytes) {
  std::string d = kdtest::digest_of(bytes);
  return std::vector<unsigned char>(d.begin(), d.end());
}

// Everything below the root a commit may leave: temporary files, pending
// signatures, the journal.
std::vector<std::string> leftovers(const StoreRoot &root) {
  std::vector<std::string> out;
  for (const std::string &dir : {root.root(), root.path("sub"), root.path("sig")}) {
    for (const std::string &n : kdtest::entries(dir)) {
      if (n.find(".kdconf-tmp") != std::string::npos || n.find(".pending") != std::string::npos ||
          n == ".kdconf-journal" || n == ".kdconf-txn")
        out.push_back(n);
    }
  }
  return out;
}

class Txn : public ::testing::Test {
 protected:
  void SetUp() override {
    root.add("a.xml", doc_with("a0"));
    root.add("b.xml", doc_with("b0"));
    root.add("gone.xml", doc_with("g0"));
    t = kd_txn_begin();
    ASSERT_NE(nullptr, t);
  }
  void TearDown() override { kd_txn_free(t); }
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const char *n : {"a.xml", "b.xml", "gone.xml", "sub/new.xml"}) {
      if (kdtest::file_exists(root.path(n))) out[n] = read_file(root.path(n));
    }
    return out;
  }
  StoreRoot root;
  kd_txn *t = nullptr;
};

TEST_F(Txn, CommitsEditsWritesCreationsAndRemovalsTogether) {
  kd_edit *e = kd_edit_begin("a.xml");
  ASSERT_EQ(0, kd_edit_set(e, "net", "ip", "a1", 10));
  ASSERT_EQ(0, kd_txn_add_edit(t, e));
  // The edit's changes moved into the transaction: committing the edit
  // now changes nothing.
  ASSERT_EQ(0, kd_edit_commit(e));
  EXPECT_EQ("a0", value_of("a.xml"));
  kd_edit_free(e);

  const std::string b = doc_with("b1"), created = doc_with("n1");
  ASSERT_EQ(0, kd_txn_writecfg(t, "b.xml", b.data(), b.size(), 0));
  ASSERT_EQ(0, kd_txn_writecfg(t, "sub/new.xml", created.data(), created.size(), KD_WRITE_EXCL));
  ASSERT_EQ(0, kd_txn_removecfg(t, "gone.xml"));
  ASSERT_EQ(0, kd_txn_commit(t)) << kd_strerror(kd_last_error());

  EXPECT_EQ("a1", value_of("a.xml"));
  EXPECT_EQ(b, read_file(root.path("b.xml")));
  EXPECT_EQ(created, read_file(root.path("sub/new.xml")));
  for (const char *n : {"a.xml", "b.xml", "sub/new.xml"})
    EXPECT_EQ(1, kd_check_signcfg(nullptr, n));
  EXPECT_FALSE(kdtest::file_exists(root.path("gone.xml")));
  EXPECT_FALSE(kdtest::file_exists(root.sig("gone.xml")));
  EXPECT_EQ(std::vector<std::string>{}, leftovers(root));

  // The committed transaction is empty: committing it again writes nothing.
  struct stat before, after;
  ASSERT_EQ(0, stat(root.path("b.xml").c_str(), &before));
  ASSERT_EQ(0, kd_txn_commit(t));
  ASSERT_EQ(0, stat(root.path("b.xml").c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(Txn, ChangesOfOneFileApplyInOrder) {
  const std::string b = doc_with("written");
  ASSERT_EQ(0, kd_txn_writecfg(t, "b.xml", b.data(), b.size(), 0));
  kd_edit *e = kd_edit_begin("b.xml");
  ASSERT_EQ(0, kd_edit_set(e, "net", "mask", "255.0.0.0", 20));
  ASSERT_EQ(0, kd_txn_add_edit(t, e));
  kd_edit_free(e);
  ASSERT_EQ(0, kd_txn_commit(t));
  EXPECT_EQ("written", value_of("b.xml"));
  char buf[32] = {};
  ASSERT_EQ(0, kd_getcfg("b.xml", "net", "mask", buf, sizeof buf - 1));
  EXPECT_STREQ("255.0.0.0", buf);
}

// One refusing file fails the whole commit, whatever refuses: no file
// changes, nothing is left behind, and the transaction keeps its changes.
TEST_F(Txn, AnyRefusalLeavesEveryFileAsItWas) {
  struct Case {
    const char *what;
    int reason;
    std::function<void(kd_txn *, StoreRoot &)> add;
  };
  const std::vector<Case> cases = {
      {"a digest that is not the file's", KD_ECHANGED,
       [](kd_txn *tx, StoreRoot &) {
         auto md2 = md2_of(doc_with("something else"));
         kd_txn_expect(tx, "b.xml", md2.data());
       }},
      {"a file expected absent", KD_ECHANGED,
       [](kd_txn *tx, StoreRoot &) { kd_txn_expect(tx, "b.xml", nullptr); }},
      {"the removal of a missing file", KD_ENOFILE,
       [](kd_txn *tx, StoreRoot &) { kd_txn_removecfg(tx, "nosuch.xml"); }},
      {"an exclusive write of an existing file", KD_EEXIST,
       [](kd_txn *tx, StoreRoot &) {
         const std::string d = doc_with("x");
         kd_txn_writecfg(tx, "b.xml", d.data(), d.size(), KD_WRITE_EXCL);
       }},
      {"an edit of a file changed behind its signature", KD_EBADSIG,
       [](kd_txn *tx, StoreRoot &r) {
         kdtest::write_file(r.path("b.xml"), doc_with("tampered"));
         kd_edit *e = kd_edit_begin("b.xml");
         kd_edit_set(e, "net", "ip", "x", 10);
         kd_txn_add_edit(tx, e);
         kd_edit_free(e);
       }},
      {"an edit deleting a missing group", KD_ENOGROUP,
       [](kd_txn *tx, StoreRoot &) {
         kd_edit *e = kd_edit_begin("b.xml");
         kd_edit_delete(e, "nosuch", nullptr);
         kd_txn_add_edit(tx, e);
         kd_edit_free(e);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    kd_txn *tx = kd_txn_begin();
    const std::string a = doc_with("a-new"), created = doc_with("n");
    ASSERT_EQ(0, kd_txn_writecfg(tx, "a.xml", a.data(), a.size(), 0));
    ASSERT_EQ(0, kd_txn_writecfg(tx, "sub/new.xml", created.data(), created.size(), 0));
    ASSERT_EQ(0, kd_txn_removecfg(tx, "gone.xml"));
    c.add(tx, root);
    const auto before = files();
    EXPECT_EQ(-1, kd_txn_commit(tx));
    EXPECT_EQ(c.reason, kd_last_error());
    EXPECT_EQ(before, files());
    EXPECT_EQ(std::vector<std::string>{}, leftovers(root));
    EXPECT_EQ(1, kd_check_signcfg(nullptr, "a.xml"));
    // Kept: failing again for the same reason.
    EXPECT_EQ(-1, kd_txn_commit(tx));
    EXPECT_EQ(c.reason, kd_last_error());
    kd_txn_free(tx);
    root.add("b.xml", doc_with("b0"));
  }
}

// Bytes given with their digest are signed with it: new files, replaced
// ones, one that stays as it is, and one edited after its write, in more
// files than one digest pass takes at once.
TEST_F(Txn, WritesGivenWithTheirDigestAreSignedWithIt) {
  std::map<std::string, std::string> written;
  for (int i = 0; i < 6; ++i)
    written["f" + std::to_string(i) + ".xml"] = doc_with(std::to_string(i));
  written["b.xml"] = doc_with("b1");
  written["a.xml"] = read_file(root.path("a.xml"));
  for (const auto &[name, bytes] : written) {
    auto md2 = md2_of(bytes);
    ASSERT_EQ(0, kd_txn_writecfg_md2(t, name.c_str(), bytes.data(), bytes.size(), 0, md2.data()));
  }
  const std::string g = doc_with("g1");
  auto g_md2 = md2_of(g);
  ASSERT_EQ(0, kd_txn_writecfg_md2(t, "gone.xml", g.data(), g.size(), 0, g_md2.data()));
  kd_edit *e = kd_edit_begin("gone.xml");
  ASSERT_EQ(0, kd_edit_set(e, "net", "ip", "edited", 20));
  ASSERT_EQ(0, kd_txn_add_edit(t, e));
  kd_edit_free(e);
  ASSERT_EQ(0, kd_txn_commit(t)) << kd_strerror(kd_last_error());
  for (const auto &[name, bytes] : written) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bytes, read_file(root.path(name)));
    EXPECT_EQ(kdtest::digest_of(bytes), read_file(root.sig(name)));
    EXPECT_EQ(1, kd_check_signcfg(nullptr, name.c_str()));
  }
  EXPECT_EQ("edited", value_of("gone.xml"));
  EXPECT_EQ(1, kd_check_signcfg(nullptr, "gone.xml"));
  EXPECT_EQ(std::vector<std::string>{}, leftovers(root));
}

TEST_F(Txn, ExpectedDigestsGuardAgainstLostUpdates) {
  const std::string b_bytes = read_file(root.path("b.xml"));
  auto md2 = md2_of(b_bytes);
  ASSERT_EQ(0, kd_txn_expect(t, "b.xml", md2.data()));
  ASSERT_EQ(0, kd_txn_expect(t, "sub/new.xml", nullptr));
  const std::string created = doc_with("n");
  ASSERT_EQ(0, kd_txn_writecfg(t, "sub/new.xml", created.data(), created.size(), 0));
  // Another writer changes b.xml between the plan and the commit.
  ASSERT_EQ(0, kd_setcfg("b.xml", "net", "ip", "meanwhile", 20));
  EXPECT_EQ(-1, kd_txn_commit(t));
  EXPECT_EQ(KD_ECHANGED, kd_last_error());
  EXPECT_FALSE(kdtest::file_exists(root.path("sub/new.xml")));
  EXPECT_EQ("meanwhile", value_of("b.xml"));

  kd_txn *again = kd_txn_begin();
  auto now = md2_of(read_file(root.path("b.xml")));
  ASSERT_EQ(0, kd_txn_expect(again, "b.xml", now.data()));
  ASSERT_EQ(0, kd_txn_writecfg(again, "sub/new.xml", created.data(), created.size(), 0));
  EXPECT_EQ(0, kd_txn_commit(again));
  EXPECT_EQ(created, read_file(root.path("sub/new.xml")));
  kd_txn_free(again);
}

TEST_F(Txn, RefusesBadArgumentsAndOneFileUnderTwoNames) {
  const std::string d = doc_with("x");
  EXPECT_EQ(-1, kd_txn_writecfg(nullptr, "a.xml", d.data(), d.size(), 0));
  EXPECT_EQ(-1, kd_txn_writecfg(t, "../a.xml", d.data(), d.size(), 0));
  EXPECT_EQ(-1, kd_txn_writecfg(t, "a.xml", "<open>", 6, 0));
  EXPECT_EQ(KD_EPARSE, kd_last_error());
  EXPECT_EQ(-1, kd_txn_writecfg(t, "a.xml", d.data(), d.size(), 0x40));
  EXPECT_EQ(-1, kd_txn_writecfg_md2(t, "a.xml", d.data(), d.size(), 0, nullptr));
  EXPECT_EQ(KD_EINVAL, kd_last_error());
  // Bytes with a digest that is not theirs, new or the file's own: nothing
  // is recorded.
  auto other = md2_of(doc_with("y"));
  const std::string own = read_file(root.path("a.xml"));
  EXPECT_EQ(-1, kd_txn_writecfg_md2(t, "a.xml", d.data(), d.size(), 0, other.data()));
  EXPECT_EQ(KD_EBADSIG, kd_last_error());
  EXPECT_EQ(-1, kd_txn_writecfg_md2(t, "a.xml", own.data(), own.size(), 0, other.data()));
  EXPECT_EQ(KD_EBADSIG, kd_last_error());
  ASSERT_EQ(0, kd_txn_commit(t));
  EXPECT_EQ("a0", value_of("a.xml"));
  EXPECT_EQ(-1, kd_txn_removecfg(t, ""));
  EXPECT_EQ(-1, kd_txn_add_edit(t, nullptr));
  EXPECT_EQ(-1, kd_txn_commit(nullptr));
  kd_txn_free(nullptr);

  ASSERT_EQ(0, kd_txn_writecfg(t, "a.xml", d.data(), d.size(), 0));
  ASSERT_EQ(0, kd_txn_removecfg(t, "./a.xml"));
  EXPECT_EQ(-1, kd_txn_commit(t));
  EXPECT_EQ(KD_EINVAL, kd_last_error());
  EXPECT_EQ("a0", value_of("a.xml"));
}

TEST_F(Txn, ALockHeldElsewhereFailsTheCommitAtOnce) {
  kdtest::HeldElsewhere held(root.path("b.xml"), F_RDLCK);
  ASSERT_TRUE(held.held());
  const std::string a = doc_with("a1"), b = doc_with("b1");
  ASSERT_EQ(0, kd_txn_writecfg(t, "a.xml", a.data(), a.size(), 0));
  ASSERT_EQ(0, kd_txn_writecfg(t, "b.xml", b.data(), b.size(), 0));
  int rc = kd_txn_commit(t);
  EXPECT_TRUE(rc == -EAGAIN || rc == -EACCES) << rc;
  EXPECT_EQ(KD_ELOCKED, kd_last_error());
  EXPECT_EQ("a0", value_of("a.xml"));
  held.release();
  EXPECT_EQ(0, kd_txn_commit(t));
  EXPECT_EQ("b1", value_of("b.xml"));
}

// A confirmed commit holds its files until it is confirmed or rolled back;
// the rollback, now or at the deadline (even with the committer gone),
// brings back every file as it was, modes included, as one transaction.
TEST_F(Txn, ConfirmedCommitsComeUndoneUnlessConfirmed) {
  chmod(root.path("a.xml").c_str(), 0600);
  const auto before = files();
  auto record = [&](kd_txn *tx) {
    const std::string a = doc_with("a1"), created = doc_with("n1");
    ASSERT_EQ(0, kd_txn_writecfg(tx, "a.xml", a.data(), a.size(), 0));
    ASSERT_EQ(0, kd_txn_writecfg(tx, "sub/new.xml", created.data(), created.size(), 0));
    ASSERT_EQ(0, kd_txn_removecfg(tx, "gone.xml"));
  };
  record(t);
  ASSERT_EQ(0, kd_txn_commit_confirmed(t, 600));
  EXPECT_EQ("a1", value_of("a.xml"));
  EXPECT_GT(kd_confirm_deadline(), 0);
  // Its files are held; other files are not; no second confirmed commit.
  EXPECT_EQ(-EAGAIN, kd_setcfg("a.xml", "net", "ip", "x", 5));
  EXPECT_EQ(KD_ELOCKED, kd_last_error());
  EXPECT_EQ(-EAGAIN, kd_removecfg("sub/new.xml"));
  EXPECT_EQ(0, kd_setcfg("b.xml", "net", "ip", "b1", 5));
  kd_txn *other = kd_txn_begin();
  const std::string d = doc_with("x");
  kd_txn_writecfg(other, "b.xml", d.data(), d.size(), 0);
  EXPECT_EQ(-1, kd_txn_commit_confirmed(other, 60));
  EXPECT_EQ(KD_ELOCKED, kd_last_error());
  kd_txn_free(other);
  root.add("b.xml", doc_with("b0"));

  ASSERT_EQ(0, kd_rollback());
  EXPECT_EQ(before, files());
  struct stat st;
  ASSERT_EQ(0, stat(root.path("a.xml").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  for (const char *n : {"a.xml", "gone.xml"}) EXPECT_EQ(1, kd_check_signcfg(nullptr, n));
  EXPECT_EQ(0, kd_confirm_deadline());
  EXPECT_EQ(-1, kd_rollback());
  EXPECT_EQ(KD_ENOFILE, kd_last_error());
  EXPECT_EQ(std::vector<std::string>{}, leftovers(root));

  // Confirmed: kept, and the files free again.
  record(t);
  ASSERT_EQ(0, kd_txn_commit_confirmed(t, 600));
  ASSERT_EQ(0, kd_confirm());
  EXPECT_EQ(-1, kd_confirm());
  EXPECT_EQ(0, kd_txn_recover());
  EXPECT_EQ("a1", value_of("a.xml"));
  EXPECT_EQ(0, kd_setcfg("a.xml", "net", "ip", "a2", 5));

  // Committed by a process that is gone; the deadline passes; the next
  // recover (what a boot script or the tool's waiter runs) rolls it back.
  const auto confirmed = files();
  ASSERT_EQ(0, kdtest::in_child([&] {
              kd_txn *tx = kd_txn_begin();
              const std::string a = doc_with("short-lived");
              kd_txn_writecfg(tx, "a.xml", a.data(), a.size(), 0);
              const int rc = kd_txn_commit_confirmed(tx, 1);
              kd_txn_free(tx);
              return rc == 0 ? 0 : 1;
            }));
  EXPECT_EQ("short-lived", value_of("a.xml"));
  while (kd_confirm_deadline() >= static_cast<long long>(time(nullptr))) usleep(100000);
  EXPECT_EQ(0, kd_txn_recover());
  EXPECT_EQ(confirmed, files());
  EXPECT_EQ(0, kd_confirm_deadline());
}

// Readers in another process read a, b, a (and b, a, b): when the outer two
// agree, the one between was committed with them.  Two committers change
// both files in turn, in opposite orders of recording.
TEST_F(Txn, ReadersNeverSeeAMixAndCommittersNeverDeadlock) {
  const int kRounds = kdtest::stress_rounds(60);
  auto committer = [&](const char *first, const char *second, const char *tag) {
    return [=] {
      kd_set_lock_wait(30000);
      for (int i = 0; i < kRounds; ++i) {
        const std::string d = doc_with(std::string(tag) + std::to_string(i));
        kd_txn *tx = kd_txn_begin();
        kd_txn_writecfg(tx, first, d.data(), d.size(), 0);
        kd_txn_writecfg(tx, second, d.data(), d.size(), 0);
        int rc = kd_txn_commit(tx);
        kd_txn_free(tx);
        if (rc != 0) {
          std::fprintf(stderr, "commit %d: %d %s\n", i, rc, kd_strerror(kd_last_error()));
          std::fflush(stdout);
          return 10;
        }
      }
      return 0;
    };
  };
  // A read may wait out its time behind the committers on a busy machine
  // (KD_ELOCKED): that triple tells nothing and is skipped; any other
  // failure fails the test.
  auto reader = [&] {
    kd_set_lock_wait(5000);
    int told = 0;
    for (int i = 0; i < 4 * kRounds; ++i) {
      const char *x = i % 2 ? "a.xml" : "b.xml", *y = i % 2 ? "b.xml" : "a.xml";
      std::string x1 = value_of(x), mid = value_of(y), x2 = value_of(x);
      if (x1 == "<failed>" || mid == "<failed>" || x2 == "<failed>") {
        if (kd_last_error() == KD_ELOCKED) continue;
        std::fprintf(stderr, "read %d failed: %s\n", i, kd_strerror(kd_last_error()));
        return 20;
      }
      if (x1 == x2 && mid != x1) return 21;
      ++told;
    }
    return told > 0 ? 0 : 22;
  };
  // Both files start with one value, so that the first round counts too.
  root.add("a.xml", doc_with("start"));
  root.add("b.xml", doc_with("start"));
  std::vector<pid_t> pids;
  std::vector<std::function<int()>> bodies = {committer("a.xml", "b.xml", "p"),
                                              committer("b.xml", "a.xml", "q"), reader};
  for (auto &body : bodies) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status))
        << "10: a commit failed, 20: a read failed, 21: a mix, 22: no read got through";
  }
  EXPECT_EQ(value_of("a.xml"), value_of("b.xml"));
  EXPECT_EQ(std::vector<std::string>{}, leftovers(root));
}

}  // namespace
