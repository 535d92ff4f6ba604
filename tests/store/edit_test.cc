// Edits owned by their caller: what a commit makes of the file, byte for
// byte, for each kind of change; what is refused before anything is
// recorded; all or nothing; retrying after a refused lock; and edits of
// one file built and committed by several threads at once.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kdconf.h"
#include "support/child.h"
#include "support/store_root.h"

namespace {

using kdtest::read_file;
using kdtest::StoreRoot;

// Runs edits against a fresh StoreRoot in each test and compares the file on disk with an expected
// string. The Case table feeds EditTable, whose single body records the steps, commits twice and
// checks the signature. The separate tests cover what the table has no column for: other starting
// documents, refused arguments, cut values, a stale signature, a foreign lock and threads. kDoc is
// the usual starting document; its two-space indentation, its comment and its final newline take
// part in the comparisons, so a change here must be carried into the expected strings of kCases.
const char kDoc[] =
    "<?xml version=\"1.0\"?>\n"
    "<config>\n"
    "  <net>\n"
    "    <ip>10.0.0.1</ip>\n"
    "    <mask>255.0.0.0</mask>\n"
    "  </net>\n"
    "  <!-- logging -->\n"
    "  <log>\n"
    "    <level>info</level>\n"
    "  </log>\n"
    "</config>\n";

// The value of a "del" step may be null because only the "set" branch reads it. A "set" step needs
// a real string, since strlen runs on it.
struct Step {
  // Compared with "set" alone: any other text runs as a delete.
  const char *op;  // "set" or "del"
  const char *group;
  const char *key;  // null: the whole group
  const char *value;
};

struct Case {
  const char *name;
  std::vector<Step> steps;
  // Also picks the second half of the test: nonzero expects an untouched signature and a retry
  // that fails with the same code.
  int rc;              // of the commit
  // Null serves two outcomes: steps that cancel out with rc 0, and a commit refused as a whole. A
  // case with a nonzero rc needs null here, because its retry is compared with kDoc.
  const char *result;  // the whole file afterwards; null: as it was
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failure would show the struct as raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class EditTable : public ::testing::TestWithParam<Case> {};

TEST_P(EditTable, CommitLeavesExactlyThisFile) {
  const Case &c = GetParam();
  StoreRoot root;
  root.add("a.xml", kDoc);
  // Taken before the edit, so that a failed commit can be shown to leave the signature's bytes
  // alone as well as the file's.
  const std::string sig_before = read_file(root.path("sig/a.xml.sig"));
  kd_edit *e = kd_edit_begin("a.xml");
  ASSERT_NE(nullptr, e);
  for (const Step &s : c.steps) {
    // Recording a step does not look for its target: deleting the missing key "nosuch" must return
    // 0 here too, and only the commit reports it.
    int rc =
        std::strcmp(s.op, "set") == 0
            ? kd_edit_set(e, s.group, s.key, s.value, static_cast<unsigned>(std::strlen(s.value)))
            : kd_edit_delete(e, s.group, s.key);
    ASSERT_EQ(0, rc) << s.op << " " << s.group;
  }
  EXPECT_EQ(c.rc, kd_edit_commit(e));
  const std::string expected = c.result ? c.result : kDoc;
  EXPECT_EQ(expected, read_file(root.path("a.xml")));
  // Holds after either outcome: a changed file has been signed again, and a refused commit leaves
  // the old pair matching.
  EXPECT_EQ(1, kd_check_signcfg(nullptr, "a.xml"));
  if (c.rc != 0) {
    EXPECT_EQ(sig_before, read_file(root.path("sig/a.xml.sig")));
    // The edit still holds its steps: a retry fails the same way.
    EXPECT_EQ(c.rc, kd_edit_commit(e));
    EXPECT_EQ(std::string(kDoc), read_file(root.path("a.xml")));
  } else {
    // Empty after a success: committing it again changes nothing.
    EXPECT_EQ(0, kd_edit_commit(e));
    EXPECT_EQ(expected, read_file(root.path("a.xml")));
  }
  kd_edit_free(e);
}

const Case kCases[] = {
    {"create_group",
     {{"set", "ntp", "server", "pool.example"}},
     0,
     "<?xml version=\"1.0\"?>\n<config>\n  <net>\n    <ip>10.0.0.1</ip>\n"
     "    <mask>255.0.0.0</mask>\n  </net>\n  <!-- logging -->\n  <log>\n"
     "    <level>info</level>\n  </log>\n  <ntp>\n    <server>pool.example</server>\n"
     "  </ntp>\n</config>\n"},
    {"create_key",
     {{"set", "log", "remote", "192.0.2.10"}},
     0,
     "<?xml version=\"1.0\"?>\n<config>\n  <net>\n    <ip>10.0.0.1</ip>\n"
     "    <mask>255.0.0.0</mask>\n  </net>\n  <!-- logging -->\n  <log>\n"
     "    <level>info</level>\n    <remote>192.0.2.10</remote>\n  </log>\n</config>\n"},
    {"set_existing_and_create_in_order",
     {{"set", "net", "ip", "10.0.0.2"},
      {"set", "net", "gw", "10.0.0.254"},
      {"set", "net", "gw", "10.0.0.253"}},
     0,
     "<?xml version=\"1.0\"?>\n<config>\n  <net>\n    <ip>10.0.0.2</ip>\n"
     "    <mask>255.0.0.0</mask>\n    <gw>10.0.0.253</gw>\n  </net>\n  <!-- logging -->\n"
     "  <log>\n    <level>info</level>\n  </log>\n</config>\n"},
    {"delete_key",
     {{"del", "net", "ip", nullptr}},
     0,
     "<?xml version=\"1.0\"?>\n<config>\n  <net>\n    <mask>255.0.0.0</mask>\n  </net>\n"
     "  <!-- logging -->\n  <log>\n    <level>info</level>\n  </log>\n</config>\n"},
    {"delete_group",
     {{"del", "log", nullptr, nullptr}},
     0,
     "<?xml version=\"1.0\"?>\n<config>\n  <net>\n    <ip>10.0.0.1</ip>\n"
     "    <mask>255.0.0.0</mask>\n  </net>\n  <!-- logging -->\n</config>\n"},
    {"delete_first_group",
     {{"del", "net", nullptr, nullptr}},
     0,
     "<?xml version=\"1.0\"?>\n<config>\n  <!-- logging -->\n  <log>\n"
     "    <level>info</level>\n  </log>\n</config>\n"},
    {"delete_last_key_then_add_one",
     {{"del", "log", "level", nullptr}, {"set", "log", "facility", "daemon"}},
     0,
     "<?xml version=\"1.0\"?>\n<config>\n  <net>\n    <ip>10.0.0.1</ip>\n"
     "    <mask>255.0.0.0</mask>\n  </net>\n  <!-- logging -->\n  <log>\n"
     "    <facility>daemon</facility>\n  </log>\n</config>\n"},
    {"delete_last_key_leaves_an_empty_group",
     {{"del", "log", "level", nullptr}},
     0,
     "<?xml version=\"1.0\"?>\n<config>\n  <net>\n    <ip>10.0.0.1</ip>\n"
     "    <mask>255.0.0.0</mask>\n  </net>\n  <!-- logging -->\n  <log/>\n</config>\n"},
    {"set_then_delete_changes_nothing",
     {{"set", "log", "remote", "x"}, {"del", "log", "remote", nullptr}},
     0,
     nullptr},
    {"same_values_change_nothing",
     {{"set", "net", "ip", "10.0.0.1"}, {"set", "log", "level", "info"}},
     0,
     nullptr},
    {"delete_missing_key_fails_everything",
     {{"set", "net", "ip", "10.9.9.9"}, {"del", "log", "nosuch", nullptr}},
     -1,
     nullptr},
    {"delete_missing_group_fails_everything",
     {{"set", "extra", "k", "v"}, {"del", "nosuch", nullptr, nullptr}},
     -1,
     nullptr},
    {"delete_twice_fails",
     {{"del", "net", "ip", nullptr}, {"del", "net", "ip", nullptr}},
     -1,
     nullptr},
};

// The case name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Changes, EditTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &p) { return p.param.name; });

// The self-closed root offers no child whose indentation could be copied, so two spaces per level
// are expected: two before sys, four before name.
TEST(Edit, NewGroupInAFileWithoutGroupsIsIndentedOneStep) {
  StoreRoot root;
  root.add("e.xml", "<?xml version=\"1.0\"?>\n<config/>\n");
  kd_edit *e = kd_edit_begin("e.xml");
  ASSERT_EQ(0, kd_edit_set(e, "sys", "name", "gw", 2));
  ASSERT_EQ(0, kd_edit_commit(e));
  EXPECT_EQ(
      "<?xml version=\"1.0\"?>\n<config>\n  <sys>\n    <name>gw</name>\n  </sys>\n</config>\n",
      read_file(root.path("e.xml")));
  kd_edit_free(e);
}

// New elements copy the tabs of their neighbours: one before h, as for g, and two before j, as for
// k. Although h is set first, j appears earlier in the result, because it goes into the existing g
// while h is appended after it. The input has no XML declaration, and saving adds one.
TEST(Edit, IndentationFollowsTheFile) {
  StoreRoot root;
  root.add("t.xml", "<c>\n\t<g>\n\t\t<k>1</k>\n\t</g>\n</c>\n");
  kd_edit *e = kd_edit_begin("t.xml");
  ASSERT_EQ(0, kd_edit_set(e, "h", "k", "2", 1));
  ASSERT_EQ(0, kd_edit_set(e, "g", "j", "3", 1));
  ASSERT_EQ(0, kd_edit_commit(e));
  EXPECT_EQ(
      "<?xml version=\"1.0\"?>\n<c>\n\t<g>\n\t\t<k>1</k>\n\t\t<j>3</j>\n\t</g>\n"
      "\t<h>\n\t\t<k>2</k>\n\t</h>\n</c>\n",
      read_file(root.path("t.xml")));
  kd_edit_free(e);
}

TEST(Edit, NamesAndValuesAreRefusedAndNothingIsRecorded) {
  StoreRoot root;
  root.add("a.xml", kDoc);
  EXPECT_EQ(nullptr, kd_edit_begin(nullptr));
  EXPECT_EQ(KD_EINVAL, kd_last_error());
  EXPECT_EQ(nullptr, kd_edit_begin(""));
  EXPECT_EQ(nullptr, kd_edit_begin("../a.xml"));
  EXPECT_EQ(nullptr, kd_edit_begin(std::string(119, 'n').c_str()));
  kd_edit *e = kd_edit_begin("a.xml");
  ASSERT_NE(nullptr, e);
  // The reason separates bad names and null arguments (KD_EINVAL) from bad value bytes
  // (KD_EVALUE). Of the values, \x01 is a control character XML 1.0 does not allow, \xc3 starts a
  // two-byte UTF-8 sequence that never ends, and \xef\xbf\xbe is well-formed UTF-8 for U+FFFE,
  // which is not an XML character.
  struct Refused {
    const char *group, *key, *value;
    int reason;
  } refused[] = {
      {"a b", "k", "v", KD_EINVAL},          {"", "k", "v", KD_EINVAL},
      {"1g", "k", "v", KD_EINVAL},           {"g", "@id", "v", KD_EINVAL},
      {"g", "a/b", "v", KD_EINVAL},          {"g", "k[1]", "v", KD_EINVAL},
      {"g", "k", "\x01", KD_EVALUE},         {"g", "k", "\xc3", KD_EVALUE},
      {"g", "k", "\xef\xbf\xbe", KD_EVALUE}, {nullptr, "k", "v", KD_EINVAL},
      {"g", nullptr, "v", KD_EINVAL},        {"g", "k", nullptr, KD_EINVAL},
  };
  for (const Refused &r : refused) {
    EXPECT_EQ(-1, kd_edit_set(e, r.group, r.key, r.value, 10)) << (r.group ? r.group : "(null)");
    EXPECT_EQ(r.reason, kd_last_error());
  }
  EXPECT_EQ(-1, kd_edit_delete(e, "a b", nullptr));
  EXPECT_EQ(-1, kd_edit_delete(e, "net", "x y"));
  EXPECT_EQ(-1, kd_edit_delete(e, nullptr, "ip"));
  EXPECT_EQ(-1, kd_edit_set(nullptr, "g", "k", "v", 1));
  EXPECT_EQ(-1, kd_edit_commit(nullptr));
  kd_edit_free(nullptr);
  // Nothing was recorded: the commit has nothing to do.
  struct stat before, after;
  // The inode tells more than the content: a new file renamed into place would have the same bytes
  // but another inode.
  ASSERT_EQ(0, stat(root.path("a.xml").c_str(), &before));
  EXPECT_EQ(0, kd_edit_commit(e));
  ASSERT_EQ(0, stat(root.path("a.xml").c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(std::string(kDoc), read_file(root.path("a.xml")));
  kd_edit_free(e);
}

TEST(Edit, ValueIsCutToItsLength) {
  StoreRoot root;
  root.add("a.xml", kDoc);
  kd_edit *e = kd_edit_begin("a.xml");
  // The length counts bytes from the start: 5 keeps "debug" of "debugging", and 0 stores an empty
  // value under a key that still exists.
  ASSERT_EQ(0, kd_edit_set(e, "log", "level", "debugging", 5));
  ASSERT_EQ(0, kd_edit_set(e, "log", "empty", "ignored", 0));
  ASSERT_EQ(0, kd_edit_commit(e));
  char buf[32] = {};
  ASSERT_EQ(0, kd_getcfg("a.xml", "log", "level", buf, sizeof buf - 1));
  EXPECT_STREQ("debug", buf);
  // buf still holds "debug" here, so reading "" proves that the call wrote the empty value.
  ASSERT_EQ(0, kd_getcfg("a.xml", "log", "empty", buf, sizeof buf - 1));
  EXPECT_STREQ("", buf);
  kd_edit_free(e);
}

TEST(Edit, UntrustedFileIsNotChangedAndTheReasonIsTheSignature) {
  StoreRoot root;
  root.add("a.xml", kDoc);
  // Written past the library, so the signature no longer fits. The delete below would fail on a
  // good file too; getting KD_EBADSIG shows that the signature is judged before the steps.
  kdtest::write_file(root.path("a.xml"), std::string(kDoc) + " ");
  kd_edit *e = kd_edit_begin("a.xml");
  ASSERT_EQ(0, kd_edit_delete(e, "nosuch", nullptr));
  EXPECT_EQ(-1, kd_edit_commit(e));
  EXPECT_EQ(KD_EBADSIG, kd_last_error());
  EXPECT_EQ(std::string(kDoc) + " ", read_file(root.path("a.xml")));
  kd_edit_free(e);
  // Beginning an edit does not need the file to exist. The commit does, and it does not create
  // one.
  e = kd_edit_begin("missing.xml");
  ASSERT_NE(nullptr, e);
  ASSERT_EQ(0, kd_edit_set(e, "g", "k", "v", 1));
  EXPECT_EQ(-1, kd_edit_commit(e));
  EXPECT_FALSE(kdtest::file_exists(root.path("missing.xml")));
  kd_edit_free(e);
}

TEST(Edit, CommitRefusedByAnotherProcessesLockSucceedsWhenRetried) {
  StoreRoot root;
  root.add("a.xml", kDoc);
  kd_edit *e = kd_edit_begin("a.xml");
  ASSERT_EQ(0, kd_edit_set(e, "log", "level", "debug", 5));
  ASSERT_EQ(0, kd_edit_delete(e, "net", "mask"));
  {
    // A read lock is enough to refuse the commit, which needs the file exclusively. Another
    // process must hold it, because record locks do not conflict within one process. The enclosing
    // block ends the hold before the retry.
    kdtest::HeldElsewhere reader(root.path("a.xml"), F_RDLCK);
    ASSERT_TRUE(reader.held());
    int rc = kd_edit_commit(e);
    // POSIX lets a conflicting record lock be reported with either error.
    EXPECT_TRUE(rc == -EAGAIN || rc == -EACCES) << rc;
    EXPECT_EQ(KD_ELOCKED, kd_last_error());
    EXPECT_EQ(std::string(kDoc), read_file(root.path("a.xml")));
  }
  // No step is recorded again: both changes come from the edit that was refused.
  ASSERT_EQ(0, kd_edit_commit(e));
  EXPECT_EQ(
      "<?xml version=\"1.0\"?>\n<config>\n  <net>\n    <ip>10.0.0.1</ip>\n  </net>\n"
      "  <!-- logging -->\n  <log>\n    <level>debug</level>\n  </log>\n</config>\n",
      read_file(root.path("a.xml")));
  kd_edit_free(e);
}

// Threads each build an edit of the same file at once, then commit it: every
// commit holds only its own thread's changes, and all of them end in the file.
TEST(Edit, EditsOfOneFileByManyThreadsNeverMix) {
  StoreRoot root;
  root.add("a.xml", kDoc);
  const int kThreads = 8, kRounds = 10;
  std::vector<std::thread> threads;
  // One slot per thread, so the counters need no lock; they are read only after the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      kd_edit *e = kd_edit_begin("a.xml");
      if (!e) {
        ++failures[t];
        return;
      }
      // One edit serves all the rounds, which relies on a successful commit leaving it empty.
      for (int r = 0; r < kRounds; ++r) {
        // Thread 3 in round 7 writes "t3-r7" to the keys r7 and last of group t3. No other thread
        // touches that group.
        const std::string group = "t" + std::to_string(t);
        const std::string key = "r" + std::to_string(r);
        const std::string value = group + "-" + key;
        if (kd_edit_set(e, group.c_str(), key.c_str(), value.c_str(), 100) != 0) ++failures[t];
        if (kd_edit_set(e, group.c_str(), "last", value.c_str(), 100) != 0) ++failures[t];
        // Other threads commit the same file meanwhile: none of them took
        // these recorded changes along.
        std::this_thread::yield();
        char buf[64] = {};
        // Success is the failure here: the key must not be in the file before this thread's own
        // commit.
        if (kd_getcfg("a.xml", group.c_str(), key.c_str(), buf, sizeof buf - 1) == 0) ++failures[t];
        // Being refused because another thread is committing counts as a failure too, so threads
        // of one process have to take turns.
        if (kd_edit_commit(e) != 0) ++failures[t];
        if (kd_getcfg("a.xml", group.c_str(), "last", buf, sizeof buf - 1) != 0 || value != buf)
          ++failures[t];
      }
      kd_edit_free(e);
    });
  }
  for (std::thread &th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << "thread " << t;
  // All 80 keys must be there; a commit that saved an outdated copy of the file would have lost
  // another thread's keys.
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      char buf[64] = {};
      const std::string group = "t" + std::to_string(t), key = "r" + std::to_string(r);
      ASSERT_EQ(0, kd_getcfg("a.xml", group.c_str(), key.c_str(), buf, sizeof buf - 1));
      EXPECT_EQ(group + "-" + key, buf);
    }
  }
  EXPECT_EQ(1, kd_check_signcfg(nullptr, "a.xml"));
}

}  // namespace
