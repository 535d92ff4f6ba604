// A write interrupted at any moment never loses a configuration file: the
// next guarded read gets the complete old or the complete new value, the
// signature checks, the mode is kept, and what the interrupted write left
// behind is cleared by the next write.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/fault.h"
#include "support/child.h"
#include "support/store_root.h"

namespace {

using kdtest::StoreRoot;

// Returns a marker on failure that equals no value the tests write, so a failed read shows up in
// the comparison itself.
std::string read_value(const char *cfg, const char *group, const char *key) {
  char buf[512];
  std::memset(buf, 0, sizeof buf);
  if (kd_getcfg(cfg, group, key, buf, sizeof buf - 1) != 0) return "<read failed>";
  return buf;
}

// Looks in `root` and its sig directory without descending further, and skips a directory that
// cannot be opened. Callers pass other directories, such as net, themselves.
std::vector<std::string> leftovers(const std::string &root) {
  std::vector<std::string> out;
  for (const std::string &dir : {root, root + "/sig"}) {
    DIR *d = opendir(dir.c_str());
    if (!d) continue;
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.find(".kdconf-tmp") != std::string::npos || n.find(".pending") != std::string::npos)
        out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

mode_t mode_of(const std::string &path) {
  struct stat st;
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type. A failed
  // stat gives 0, which matches none of the modes expected.
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The steps of a write, in order; the name changes hands at "replace:renamed".
const char *const kSteps[] = {
    "store:checked",   "sign:pending-written",  "replace:half-written", "replace:written",
    "replace:flushed", "replace:before-rename", "replace:renamed",      "replace:dir-flushed",
    "sign:completed",  "store:saved",
};
// Null lets every point pass. The tests set it in the child only, so the parent's later reads and
// writes run through.
const char *stop_at = nullptr;
int stop_hook(const char *point) {
  // _exit runs no destructors or exit handlers, so the writer cannot tidy up, while what it handed
  // to the kernel stays. 42 differs from the 0 a child returns when it never meets the step.
  if (stop_at && std::strcmp(point, stop_at) == 0) _exit(42);
  return 0;
}

// The writes interrupted: each sets g7/k3 to its own value.
enum class Writer { single, batch, edit, whole };
const char *name_of(Writer w) {
  switch (w) {
    case Writer::single: return "single";
    case Writer::batch: return "batch";
    case Writer::edit: return "edit";
    case Writer::whole: return "whole";
  }
  return "?";
}
// "single", "batched" and "edited" must match the literals in the switch of the test's child;
// "whole" gets into the document through with_g7_k3.
const char *value_of(Writer w) {
  switch (w) {
    case Writer::single: return "single";
    case Writer::batch: return "batched";
    case Writer::edit: return "edited";
    case Writer::whole: return "whole";
  }
  return "?";
}

// `doc` with the text of g7/k3 replaced by `value`.
std::string with_g7_k3(std::string doc, const std::string &value) {
  // Other groups have a k3 too, so the search starts at <g7>. The 4 is the length of "<k3>". Both
  // tags must be in `doc`.
  std::size_t start = doc.find("<k3>", doc.find("<g7>")) + 4;
  doc.replace(start, doc.find("</k3>", start) - start, value);
  return doc;
}

struct Interrupted {
  const char *step;
  Writer writer;
};
// Printed by name: gtest would otherwise print the bytes, padding included.
void PrintTo(const Interrupted &p, std::ostream *os) {
  *os << name_of(p.writer) << " write stopped at " << p.step;
}

class InterruptedWrite : public ::testing::TestWithParam<Interrupted> {};

TEST_P(InterruptedWrite, LeavesOldOrNewContentReadable) {
  const Interrupted p = GetParam();
  StoreRoot root;
  kdtest::make_dirs(root.path("net"));
  root.add("net/if.xml", kdtest::config_document(50, 10, 40));
  // Set by hand, so the mode checks below show whether the replaced file kept it.
  chmod(root.path("net/if.xml").c_str(), 0640);
  const std::string before = read_value("net/if.xml", "g7", "k3");

  const std::string whole =
      with_g7_k3(kdtest::read_file(root.path("net/if.xml")), value_of(Writer::whole));
  int status = kdtest::in_child([&] {
    stop_at = p.step;
    kdconf::fault_hook_for_testing = stop_hook;
    // Results are ignored: if a call fails or never meets the step, the child returns 0 and the
    // check for 42 reports it.
    switch (p.writer) {
      case Writer::single: kd_setcfg("net/if.xml", "g7", "k3", "single", 100); break;
      case Writer::batch:
        kd_prepare_setcfg("net/if.xml", "g7", "k3", "batched", 100);
        kd_prepare_setcfg("net/if.xml", "g8", "k0", "other", 100);
        kd_finalize_setcfg("net/if.xml");
        break;
      case Writer::edit: {
        kd_edit *e = kd_edit_begin("net/if.xml");
        kd_edit_set(e, "g7", "k3", "edited", 100);
        kd_edit_delete(e, "g9", nullptr);
        kd_edit_set(e, "added", "k", "new", 100);
        kd_edit_commit(e);
        break;
      }
      case Writer::whole: kd_writecfg("net/if.xml", whole.data(), whole.size(), 0); break;
    }
    return 0;
  });
  ASSERT_EQ(42, status) << "the write never reached " << p.step;

  // Compares positions in kSteps: "replace:renamed" is at 6, so "replace:before-rename" at 5
  // expects the old value and "sign:completed" at 8 the new one. A step not in the table would be
  // found at the end and count as renamed.
  const bool renamed = std::find_if(std::begin(kSteps), std::end(kSteps), [&](const char *s) {
                         return std::strcmp(s, "replace:renamed") == 0;
                       }) <= std::find_if(std::begin(kSteps), std::end(kSteps), [&](const char *s) {
                         return std::strcmp(s, p.step) == 0;
                       });
  const std::string expected = renamed ? value_of(p.writer) : before;
  EXPECT_EQ(expected, read_value("net/if.xml", "g7", "k3"));
  // Must also hold for a stop between "replace:renamed" and "sign:completed", when the file is
  // already the new one.
  EXPECT_EQ(1, kd_check_signcfg(nullptr, "net/if.xml"));
  EXPECT_EQ(0640u, mode_of(root.path("net/if.xml")));

  // The next write completes normally and leaves nothing behind.
  ASSERT_EQ(0, kd_setcfg("net/if.xml", "g0", "k0", "after", 100));
  EXPECT_EQ("after", read_value("net/if.xml", "g0", "k0"));
  EXPECT_EQ(expected, read_value("net/if.xml", "g7", "k3"));
  EXPECT_EQ(std::vector<std::string>{}, leftovers(root.root()));
  EXPECT_EQ(0640u, mode_of(root.path("net/if.xml")));
}

std::vector<Interrupted> all_steps() {
  std::vector<Interrupted> out;
  for (Writer w : {Writer::single, Writer::batch, Writer::edit, Writer::whole})
    for (const char *s : kSteps) out.push_back({s, w});
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, InterruptedWrite, ::testing::ValuesIn(all_steps()),
                         [](const ::testing::TestParamInfo<Interrupted> &param) {
                           // gtest allows only letters, digits and underscores here, so
                           // "single_sign:pending-written" becomes "single_sign_pending_written".
                           // The writer in front keeps the names unique. The cast is needed
                           // because isalnum is undefined for negative char values.
                           std::string n =
                               std::string(name_of(param.param.writer)) + "_" + param.param.step;
                           for (char &c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

class InterruptedCreation : public ::testing::TestWithParam<const char *> {};

// A file created by kd_writecfg is there, complete and signed, from the
// rename on, and not there at all before.
TEST_P(InterruptedCreation, LeavesNoFileOrTheNewOne) {
  const char *step = GetParam();
  StoreRoot root;
  const std::string doc = kdtest::config_document(20, 5, 30);
  int status = kdtest::in_child([&] {
    stop_at = step;
    kdconf::fault_hook_for_testing = stop_hook;
    kd_writecfg("net/new.xml", doc.data(), doc.size(), KD_WRITE_EXCL);
    return 0;
  });
  ASSERT_EQ(42, status) << "the write never reached " << step;
  const bool renamed = std::find_if(std::begin(kSteps), std::end(kSteps), [&](const char *s) {
                         return std::strcmp(s, "replace:renamed") == 0;
                       }) <= std::find_if(std::begin(kSteps), std::end(kSteps), [&](const char *s) {
                         return std::strcmp(s, step) == 0;
                       });
  const std::string file = root.path("net/new.xml");
  if (renamed) {
    EXPECT_EQ(doc, kdtest::read_file(file));
    EXPECT_EQ(1, kd_check_signcfg(nullptr, "net/new.xml"));
  } else {
    struct stat st;
    // lstat does not follow links, so even a dangling link at this path would fail the check.
    EXPECT_NE(0, lstat(file.c_str(), &st));
  }
  // The next write completes and leaves nothing behind.
  const std::string next = kdtest::config_document(2, 2, 10);
  // Flags 0 rather than KD_WRITE_EXCL, because the file exists after a late stop and not after an
  // early one, and this call has to succeed in both cases.
  ASSERT_EQ(0, kd_writecfg("net/new.xml", next.data(), next.size(), 0));
  // "init-1-1" padded to 10 characters. The first document was padded to 30, so this value can
  // only come from the second.
  EXPECT_EQ("init-1-1xx", read_value("net/new.xml", "g1", "k1"));
  EXPECT_EQ(std::vector<std::string>{}, leftovers(root.root()));
  EXPECT_EQ(std::vector<std::string>{}, leftovers(root.path("net")));
}

INSTANTIATE_TEST_SUITE_P(EveryStep, InterruptedCreation, ::testing::ValuesIn(kSteps),
                         [](const ::testing::TestParamInfo<const char *> &param) {
                           std::string n = param.param;
                           for (char &c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

class InterruptedRemoval : public ::testing::TestWithParam<const char *> {};

// A removal cut short never leaves the file without its signature: the
// file goes first.
TEST_P(InterruptedRemoval, LeavesAtWorstASignatureWithoutItsFile) {
  const char *step = GetParam();
  StoreRoot root;
  root.add("a.xml", kdtest::config_document(5, 5, 10));
  // Gives the removal a pending signature to clear besides the file and its signature. Its name
  // contains ".pending", so leftovers would report it at the end if it survived the new write.
  kdtest::write_file(root.path("sig/a.xml.sig.pending"), "left by a writer");
  int status = kdtest::in_child([&] {
    stop_at = step;
    kdconf::fault_hook_for_testing = stop_hook;
    kd_removecfg("a.xml");
    return 0;
  });
  ASSERT_EQ(42, status) << "the removal never reached " << step;
  struct stat st;
  EXPECT_NE(0, lstat(root.path("a.xml").c_str(), &st));
  // Removing again finds no file; writing it anew signs it afresh.
  EXPECT_EQ(-1, kd_removecfg("a.xml"));
  const std::string doc = kdtest::config_document(1, 1, 10);
  ASSERT_EQ(0, kd_writecfg("a.xml", doc.data(), doc.size(), KD_WRITE_EXCL));
  EXPECT_EQ(1, kd_check_signcfg(nullptr, "a.xml"));
  EXPECT_EQ(std::vector<std::string>{}, leftovers(root.root()));
}

INSTANTIATE_TEST_SUITE_P(EveryStep, InterruptedRemoval,
                         ::testing::Values("remove:file-removed", "remove:pending-removed",
                                           "remove:signature-removed"),
                         [](const ::testing::TestParamInfo<const char *> &param) {
                           std::string n = param.param;
                           for (char &c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// A commit of several files killed at each of its steps in turn: the next
// call of the library on any one of its files leaves every file as it was
// or every file as committed, each signed, the mode kept, and nothing else
// behind; kd_txn_recover finds nothing more to do.
int steps_seen = 0;
int kill_at_step = 0;
std::string *step_log = nullptr;
int counting_hook(const char *point) {
  if (step_log) *step_log += std::string(point) + "\n";
  if (++steps_seen == kill_at_step) _exit(42);
  return 0;
}

struct CommitFixture {
  StoreRoot root;
  const std::string b_old = kdtest::config_document(30, 5, 20);
  const std::string b_new = with_g7_k3(b_old, "committed");
  const std::string c_new = kdtest::config_document(3, 3, 10);
  const std::string e_old = kdtest::config_document(4, 4, 10);
  const std::string e_new = with_g7_k3(kdtest::config_document(8, 4, 10), "committed");
  CommitFixture() {
    root.add("a.xml", kdtest::config_document(10, 10, 20));
    root.add("b.xml", b_old);
    chmod(root.path("b.xml").c_str(), 0640);
    root.add("d.xml", kdtest::config_document(2, 2, 10));
    // e.xml is the caller's own link to store/e.xml: the commit replaces
    // the file it leads to, and the link stays.
    mkdir(root.path("store").c_str(), 0755);
    kdtest::write_file(root.path("store/e.xml"), e_old);
    if (symlink("store/e.xml", root.path("e.xml").c_str()) != 0 ||
        kd_signcfg(nullptr, "e.xml") != 0)
      throw std::runtime_error("no link e.xml");
  }
  // Edits a.xml, replaces b.xml, creates sub/c.xml, removes d.xml, replaces
  // what the link e.xml leads to.
  int commit() const {
    kd_txn *t = kd_txn_begin();
    kd_edit *e = kd_edit_begin("a.xml");
    kd_edit_set(e, "g7", "k3", "committed", 100);
    kd_txn_add_edit(t, e);
    kd_edit_free(e);
    kd_txn_writecfg(t, "b.xml", b_new.data(), b_new.size(), 0);
    kd_txn_writecfg(t, "sub/c.xml", c_new.data(), c_new.size(), KD_WRITE_EXCL);
    kd_txn_removecfg(t, "d.xml");
    kd_txn_writecfg(t, "e.xml", e_new.data(), e_new.size(), 0);
    int rc = kd_txn_commit(t);
    kd_txn_free(t);
    return rc;
  }
  std::vector<std::string> all_leftovers() const {
    std::vector<std::string> out = leftovers(root.root());
    for (const char *dir : {"sub", "store"})
      for (const std::string &n : leftovers(root.path(dir))) out.push_back(n);
    for (const char *n : {".kdconf-journal", ".kdconf-txn"})
      if (kdtest::file_exists(root.path("sig/") + n)) out.push_back(n);
    return out;
  }
};

TEST(InterruptedCommit, EveryStepLeavesEveryFileOldOrEveryFileNew) {
  std::vector<std::string> steps;
  {
    CommitFixture f;
    std::string log;
    ASSERT_EQ(0, kdtest::in_child([&] {
                step_log = &log;
                kdconf::fault_hook_for_testing = counting_hook;
                int rc = f.commit();
                kdtest::write_file(f.root.path("steps"), log);
                return rc == 0 ? 0 : 1;
              }));
    steps = kdtest::lines_of(kdtest::read_file(f.root.path("steps")));
  }
  ASSERT_GT(steps.size(), 15u);
  const char *const touched_first[] = {"a.xml", "b.xml", "sub/c.xml", "d.xml", "e.xml"};
  std::size_t kills_committed = 0;
  for (std::size_t k = 1; k <= steps.size(); ++k) {
    SCOPED_TRACE("killed at step " + std::to_string(k) + ", " + steps[k - 1]);
    CommitFixture f;
    const std::string a_before = kdtest::read_file(f.root.path("a.xml"));
    ASSERT_EQ(42, kdtest::in_child([&] {
                kill_at_step = static_cast<int>(k);
                kdconf::fault_hook_for_testing = counting_hook;
                f.commit();
                return 0;
              }));
    // The first call touches one file of the commit, a different one each
    // time: a read, so that a file that is gone is asked for too.
    const char *first = touched_first[k % 5];
    char buf[64];
    kd_getcfg(first, "g1", "k1", buf, sizeof buf);
    const bool committed = read_value("a.xml", "g7", "k3") == "committed";
    kills_committed += committed;
    if (committed) {
      EXPECT_EQ(f.b_new, kdtest::read_file(f.root.path("b.xml")));
      EXPECT_EQ(f.c_new, kdtest::read_file(f.root.path("sub/c.xml")));
      EXPECT_EQ(1, kd_check_signcfg(nullptr, "sub/c.xml"));
      EXPECT_FALSE(kdtest::file_exists(f.root.path("d.xml")));
      EXPECT_FALSE(kdtest::file_exists(f.root.sig("d.xml")));
      EXPECT_EQ(f.e_new, kdtest::read_file(f.root.path("store/e.xml")));
    } else {
      EXPECT_EQ(a_before, kdtest::read_file(f.root.path("a.xml")));
      EXPECT_EQ(f.b_old, kdtest::read_file(f.root.path("b.xml")));
      EXPECT_FALSE(kdtest::file_exists(f.root.path("sub/c.xml")));
      EXPECT_EQ(1, kd_check_signcfg(nullptr, "d.xml"));
      EXPECT_EQ(f.e_old, kdtest::read_file(f.root.path("store/e.xml")));
    }
    struct stat link;
    EXPECT_TRUE(lstat(f.root.path("e.xml").c_str(), &link) == 0 && S_ISLNK(link.st_mode));
    EXPECT_EQ(1, kd_check_signcfg(nullptr, "e.xml"));
    EXPECT_EQ(1, kd_check_signcfg(nullptr, "a.xml"));
    EXPECT_EQ(1, kd_check_signcfg(nullptr, "b.xml"));
    EXPECT_EQ(0640u, mode_of(f.root.path("b.xml")));
    // Only a journal written before any file was marked, and the lock of
    // its commit, can be left for kd_txn_recover (or the next commit):
    // nothing points to them yet.
    std::vector<std::string> left = f.all_leftovers();
    const bool marked =
        std::find(steps.begin(), steps.begin() + k, "txn:marked") != steps.begin() + k;
    if (!marked)
      left.erase(std::remove_if(left.begin(), left.end(),
                                [](const std::string &n) {
                                  return n == ".kdconf-journal" || n == ".kdconf-txn";
                                }),
                 left.end());
    EXPECT_EQ(std::vector<std::string>{}, left);
    EXPECT_EQ(0, kd_txn_recover());
    EXPECT_EQ(std::vector<std::string>{}, f.all_leftovers());
  }
  // The commit point lies between the steps: kills on both sides of it.
  EXPECT_GT(kills_committed, 5u);
  EXPECT_LT(kills_committed, steps.size() - 5);
  std::printf("%zu steps, %zu killed after the commit point\n", steps.size(), kills_committed);
}

// A writer killed at random moments, hundreds of times, with single writes,
// batches, edits and whole-file writes on a file of about 150 KB.
TEST(KilledWriter, NeverLeavesAnUnreadableFile) {
  StoreRoot root;
  root.add("big.xml", kdtest::config_document(300, 10, 40));
  chmod(root.path("big.xml").c_str(), 0600);
  std::mt19937 rng(12345);
  int interrupted = 0;
  const int kKills = 300;
  // What the whole-file writer writes: the document with g0/k0 to be set.
  const std::string whole = kdtest::config_document(300, 10, 40);
  // The first <k0> is the one of g0. Both offsets stay valid because each write edits a fresh copy
  // of `whole`.
  const std::size_t at = whole.find("<k0>") + 4;
  const std::size_t old_len = whole.find("</k0>") - at;
  // The file is not restored between rounds: each writer starts from what the last kill left, so
  // damage would carry on.
  for (int i = 0; i < kKills; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      // One handle serves every commit of this child and is not released, as only the kill ends
      // the loop.
      kd_edit *e = kd_edit_begin("big.xml");
      for (unsigned n = 0;; ++n) {
        // The letter tells the writer: the values run "s0", "b1", "e2", "w3", "s4" and so on. The
        // order of the letters has to follow the cases below.
        std::string v = std::string(1, "sbew"[n % 4]) + std::to_string(n);
        switch (n % 4) {
          case 0: kd_setcfg("big.xml", "g0", "k0", v.c_str(), 100); break;
          case 1:
            kd_prepare_setcfg("big.xml", "g0", "k0", v.c_str(), 100);
            kd_prepare_setcfg("big.xml", "g299", "k9", v.c_str(), 100);
            kd_finalize_setcfg("big.xml");
            break;
          case 2:
            kd_edit_set(e, "g0", "k0", v.c_str(), 100);
            kd_edit_set(e, "g150", "added", v.c_str(), 100);
            kd_edit_delete(e, "g150", "added");
            kd_edit_commit(e);
            break;
          case 3: {
            std::string doc = whole;
            doc.replace(at, old_len, v);
            kd_writecfg("big.xml", doc.data(), doc.size(), 0);
            break;
          }
        }
      }
    }
    ASSERT_GT(pid, 0);
    // Up to 40 ms, so a kill may fall before the first write as well as during a later one.
    usleep(std::uniform_int_distribution<int>(0, 40000)(rng));
    kill(pid, SIGKILL);
    // Without this wait the writer could still be changing files while they are inspected.
    waitpid(pid, nullptr, 0);

    // Leftovers are no error here, only a sign that a write was cut short; the next write clears
    // them.
    if (!leftovers(root.root()).empty()) ++interrupted;
    // Checked in a process of its own, so no library state from the read is inherited by the
    // writers forked later.
    int rc = kdtest::in_child([] {
      std::string v = read_value("big.xml", "g0", "k0");
      // Accepts the padded first value or a writer's letter and number. "<read failed>" fits
      // neither and gives 3.
      if (!std::regex_match(v, std::regex("init-0-0x*|[sbew][0-9]+"))) return 3;
      return kd_check_signcfg(nullptr, "big.xml") == 1 ? 0 : 4;
    });
    ASSERT_EQ(0, rc) << "after kill " << i << ": 3 = unreadable value, 4 = signature refused";
    ASSERT_EQ(0600u, mode_of(root.path("big.xml")));
  }
  // Reported and not asserted, because how many kills hit a write depends on timing.
  RecordProperty("kills_that_left_a_write_unfinished", interrupted);
  std::printf("%d of %d kills interrupted a write\n", interrupted, kKills);
}

}  // namespace
