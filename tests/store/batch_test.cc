// Batched edits: what kd_prepare_setcfg queues or refuses, the 64-slot
// table, and how kd_finalize_setcfg applies a queue or keeps it when it
// fails (exact lines in order, file and signature unchanged).
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/fault.h"
#include "support/batch_queue_view.h"
#include "support/store_root.h"

namespace {

using kdtest::entries;
using kdtest::file_exists;
using kdtest::output_of;
using kdtest::read_file;
using kdtest::ScopedEnv;
using kdtest::write_file;

using Table = kdtest::QueueTable;
using kdtest::queue_table;
using kdtest::queued_edits;
using kdtest::queued_names;

// Frees every queued edit and empties the table.
void drain_table() { kdconf::batch_queue.clear_for_testing(); }

// One group with two keys, so that edits can succeed on k and k2 and fail on a group or key that
// is not there.
const char kDoc[] = "<config>\n  <g>\n    <k>old</k>\n    <k2>old2</k2>\n  </g>\n</config>\n";

// Makes the step at "replace:written" fail with -EIO and lets all others go on, so a save breaks
// off before the old file is exchanged.
int fail_replacement(const char *point) {
  return std::strcmp(point, "replace:written") == 0 ? -EIO : 0;
}

// The queue belongs to the whole process and outlives a single test, so it is emptied before and
// after each one. Otherwise an edit left behind would take a slot and shift the table positions
// some tests look at.
class BatchTest : public kdtest::StoreTest {
 protected:
  void SetUp() override { drain_table(); }
  void TearDown() override {
    // A failed ASSERT leaves a test at once, possibly before it has taken out its own hook, so the
    // hook is cleared here in any case.
    kdconf::fault_hook_for_testing = nullptr;
    drain_table();
  }

  // File and signature in one string, so that a single comparison shows whether either of them has
  // changed.
  std::string state(const std::string &cfg) {
    return read_file(path(cfg)) + "|" + read_file(sig(cfg));
  }
  std::string value_of(const char *cfg, const char *key) {
    // The buffer is zeroed and one byte less than its size is passed on, so the text is terminated
    // whatever the call writes. A failure comes back as "<rc -1>", which no test stores as a
    // value.
    char buf[64] = {};
    int rc = 0;
    output_of([&] { rc = kd_getcfg(cfg, "g", key, buf, sizeof buf - 1); });
    return rc == 0 ? std::string(buf) : "<rc " + std::to_string(rc) + ">";
  }
  int prepare(const char *cfg, const char *group, const char *key, const char *value,
              unsigned len = 100) {
    int rc = 0;
    output_of([&] { rc = kd_prepare_setcfg(cfg, group, key, value, len); });
    return rc;
  }
  struct Result {
    int rc;
    std::string out;
  };
  Result finalize(const char *cfg) {
    Result r;
    r.out = output_of([&] { r.rc = kd_finalize_setcfg(cfg); });
    return r;
  }
};

TEST_F(BatchTest, PrepareRefusesBadArgumentsAndQueuesNothing) {
  // Each is one character over its limit: 118 for file names, 64 for groups and keys.
  const std::string n119(119, 'n'), n65(65, 'x');
  struct Case {
    const char *cfg, *group, *key, *value, *message;
  };
  const char *invalid = "kd_prepare_setcfg: Invalid argument\n";
  const char *too_long = "kd_prepare_setcfg: argument name too long\n";
  const Case cases[] = {
      {nullptr, "g", "k", "v", invalid},          {"", "g", "k", "v", invalid},
      {"c.xml", nullptr, "k", "v", invalid},      {"c.xml", "g", nullptr, "v", invalid},
      {"c.xml", "g", "k", nullptr, invalid},      {"../c.xml", "g", "k", "v", invalid},
      {"a/../c.xml", "g", "k", "v", invalid},     {"a/..", "g", "k", "v", invalid},
      {n119.c_str(), "g", "k", "v", too_long},    {"c.xml", n65.c_str(), "k", "v", too_long},
      {"c.xml", "g", n65.c_str(), "v", too_long},
  };
  for (const Case &c : cases) {
    // A std::string must not be built from a null pointer, so the null cases are given a text of
    // their own.
    SCOPED_TRACE(std::string(c.cfg ? c.cfg : "(null)") + " " + (c.group ? c.group : "(null)") +
                 " " + (c.key ? c.key : "(null)"));
    int rc = 0;
    std::string out = output_of([&] { rc = kd_prepare_setcfg(c.cfg, c.group, c.key, c.value, 1); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, c.message);
  }
  // A refused edit must not leave an empty queue under its name either, as that would use up a
  // slot.
  EXPECT_TRUE(queued_names().empty());

  // At the limits, and with empty group and key names, edits are queued.
  const std::string n118(118, 'n'), n64(64, 'x');
  EXPECT_EQ(prepare(n118.c_str(), n64.c_str(), n64.c_str(), "v"), 0);
  EXPECT_EQ(prepare("c.xml", "", "", "v"), 0);
  EXPECT_EQ(queued_names(), (std::set<std::string>{n118, "c.xml"}));
  // The form is group/key=value#length, where the length is the one passed in and not that of the
  // value: "v" has one character and is listed with 100.
  EXPECT_EQ(queued_edits(n118), std::vector<std::string>{n64 + "/" + n64 + "=v#100"});
}

TEST_F(BatchTest, FinalizeRefusesBadNamesAndNamesWithoutEdits) {
  add("c.xml", kDoc);
  ASSERT_EQ(prepare("c.xml", "g", "k", "new"), 0);
  const std::string before = state("c.xml");
  const std::string n119(119, 'n');
  struct Case {
    const char *cfg, *message;
  };
  // The name of 119 characters is an invalid argument here, while queueing has a message of its
  // own for it. "./c.xml" leads to the same file as the queued "c.xml" but finds nothing, because
  // names are compared as they are spelled.
  const Case cases[] = {
      {nullptr, "kd_finalize_setcfg: Invalid argument\n"},
      {"", "kd_finalize_setcfg: Invalid argument\n"},
      {n119.c_str(), "kd_finalize_setcfg: Invalid argument\n"},
      {"../c.xml", "kd_finalize_setcfg: Invalid argument\n"},
      {"x/../c.xml", "kd_finalize_setcfg: Invalid argument\n"},
      {"absent.xml", "kd_finalize_setcfg: No match cfg\n"},
      {"./c.xml", "kd_finalize_setcfg: No match cfg\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cfg ? c.cfg : "(null)");
    Result r = finalize(c.cfg);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, c.message);
  }
  // A name without a queue is turned away before its file is opened, so the file is not created on
  // the way.
  EXPECT_FALSE(file_exists(path("absent.xml")));
  EXPECT_EQ(state("c.xml"), before);
  EXPECT_EQ(queued_edits("c.xml"), std::vector<std::string>{"g/k=new#100"});
}

TEST_F(BatchTest, FinalizeAppliesTheQueueInOrderAndFreesTheSlot) {
  add("c.xml", kDoc);
  // An unusual mode shows below whether the replaced file keeps the mode of the old one.
  ASSERT_EQ(chmod(path("c.xml").c_str(), 0640), 0);
  ASSERT_EQ(prepare("c.xml", "g", "k", "first"), 0);
  ASSERT_EQ(prepare("c.xml", "g", "k2", "other"), 0);
  // k is edited twice with another key between. The later edit has to win, which it does only if
  // the queue is applied in the order it was filled.
  ASSERT_EQ(prepare("c.xml", "g", "k", "second"), 0);
  ASSERT_EQ(queue_table()[0].first, "c.xml");

  Result r = finalize("c.xml");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(value_of("c.xml", "k"), "second");
  EXPECT_EQ(value_of("c.xml", "k2"), "other");
  EXPECT_EQ(kd_check_signcfg(nullptr, "c.xml"), 1);
  struct stat st;
  ASSERT_EQ(stat(path("c.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Neither directory may keep a temporary or pending file once the write is complete.
  EXPECT_EQ(entries(root()), (std::set<std::string>{"c.xml", "sig"}));
  EXPECT_EQ(entries(root() + "/sig"), (std::set<std::string>{"c.xml.sig"}));

  // The slot is free: nothing to finalize, and another name takes it.
  EXPECT_TRUE(queued_names().empty());
  r = finalize("c.xml");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "kd_finalize_setcfg: No match cfg\n");
  // The new name gets slot 0, where c.xml was, and not the next one behind it.
  ASSERT_EQ(prepare("d.xml", "g", "k", "v"), 0);
  EXPECT_EQ(queue_table()[0].first, "d.xml");
}

TEST_F(BatchTest, FinalizeThroughASymbolicLinkReplacesItsTarget) {
  kdtest::make_dirs(path("real"));
  write_file(path("real/target.xml"), kDoc);
  ASSERT_EQ(symlink("real/target.xml", path("link.xml").c_str()), 0);
  // The signature goes by the name that was used, link.xml, not by the target the link leads to.
  ASSERT_EQ(kd_signcfg(nullptr, "link.xml"), 0);
  ASSERT_EQ(prepare("link.xml", "g", "k", "linked"), 0);
  EXPECT_EQ(finalize("link.xml").rc, 0);
  struct stat st;
  // lstat looks at the link itself. stat would follow it and could not tell whether the link had
  // been replaced by a regular file.
  ASSERT_EQ(lstat(path("link.xml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(value_of("link.xml", "k"), "linked");
  // The new content is written beside the target, so this is the directory where a leftover
  // temporary file would lie.
  EXPECT_EQ(entries(path("real")), (std::set<std::string>{"target.xml"}));
  EXPECT_EQ(entries(root() + "/sig"), (std::set<std::string>{"link.xml.sig"}));
}

TEST_F(BatchTest, QueuedValueIsCutToItsLength) {
  add("c.xml", "<config><g><a>x</a><b>x</b><c>x</c><d>x</d><e>x</e><f>x</f></g></config>\n");
  const std::string big(3000, 'v');
  struct Case {
    const char *key;
    std::string value;
    unsigned len;
    std::string stored;
  };
  // The length is an upper limit: 3 cuts "abcdef" to "abc", 6 and more keep it whole, and 0 stores
  // an empty value. UINT_MAX stands for the case where adding 1 for a terminator would wrap to 0,
  // with a short value and with one of 3000 characters.
  const Case cases[] = {
      {"a", "abcdef", 3, "abc"},       {"b", "abcdef", 6, "abcdef"},
      {"c", "abcdef", 1000, "abcdef"}, {"d", "abcdef", UINT_MAX, "abcdef"},
      {"e", "abcdef", 0, ""},          {"f", big, UINT_MAX, big},
  };
  for (const Case &c : cases) ASSERT_EQ(prepare("c.xml", "g", c.key, c.value.c_str(), c.len), 0);
  ASSERT_EQ(finalize("c.xml").rc, 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    // The buffer starts full of '#', so each byte the read leaves alone would be seen. For "abc"
    // the 3 characters have to be followed by 4093 zero bytes.
    std::string buf(4096, '#');
    int rc = 0;
    output_of(
        [&] { rc = kd_getcfg("c.xml", "g", c.key, &buf[0], static_cast<unsigned>(buf.size())); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(buf, c.stored + std::string(buf.size() - c.stored.size(), '\0'));
  }
}

TEST_F(BatchTest, FailingEditKeepsItselfAndTheEditsBehindIt) {
  add("c.xml", kDoc);
  ASSERT_EQ(prepare("c.xml", "g", "k", "ahead"), 0);
  ASSERT_EQ(prepare("c.xml", "nog", "k", "failing"), 0);
  ASSERT_EQ(prepare("c.xml", "g", "k2", "behind"), 0);
  const std::string before = state("c.xml");
  const std::string expected =
      "kd_write_setcfg: xml_parse_keyword failed, group nog\n"
      "kd_finalize_setcfg: write setcfg failed\n";
  // The edit ahead of the failing one has left the queue although the file was not changed. A
  // caller who still wants it has to queue it again.
  const std::vector<std::string> left = {"nog/k=failing#100", "g/k2=behind#100"};
  // The second attempt shows that the failing edit stays at the head: it gives the same messages
  // and removes nothing more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    Result r = finalize("c.xml");
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(state("c.xml"), before);
    EXPECT_EQ(queued_edits("c.xml"), left);
  }
  // A missing key fails the same way under its own line.
  drain_table();
  ASSERT_EQ(prepare("c.xml", "g", "nokey", "v"), 0);
  Result r = finalize("c.xml");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out,
            "kd_write_setcfg: xml_parse_keyword failed, key nokey\n"
            "kd_finalize_setcfg: write setcfg failed\n");
  EXPECT_EQ(state("c.xml"), before);
}

TEST_F(BatchTest, DiscardDropsTheQueueAndFreesTheSlot) {
  add("c.xml", kDoc);
  ASSERT_EQ(prepare("c.xml", "nog", "k", "typo"), 0);
  ASSERT_EQ(prepare("c.xml", "g", "k2", "behind"), 0);
  // A queue under another name, to see that discarding acts on the one name it is given.
  ASSERT_EQ(prepare("other.xml", "g", "k", "kept"), 0);
  const std::string before = state("c.xml");
  // The failed finalize keeps the edit it failed on, so without the discard the next batch for
  // this file would fail on it again.
  EXPECT_EQ(finalize("c.xml").rc, -1);
  int rc = 0;
  EXPECT_EQ(output_of([&] { rc = kd_discard_setcfg("c.xml"); }), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(queued_names(), std::set<std::string>{"other.xml"});
  EXPECT_EQ(state("c.xml"), before);
  // Nothing is queued any more: as for a name never queued.
  EXPECT_EQ(output_of([&] { rc = kd_discard_setcfg("c.xml"); }),
            "kd_discard_setcfg: No match cfg\n");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(finalize("c.xml").out, "kd_finalize_setcfg: No match cfg\n");
  // The file's next batch is applied.
  ASSERT_EQ(prepare("c.xml", "g", "k", "fixed"), 0);
  EXPECT_EQ(finalize("c.xml").rc, 0);
  EXPECT_EQ(value_of("c.xml", "k"), "fixed");
  EXPECT_EQ(queued_edits("other.xml"), std::vector<std::string>{"g/k=kept#100"});
  // The cast gives the list one element type. A bare nullptr has a type of its own, and the type
  // of the list could not be deduced.
  for (const char *bad : {static_cast<const char *>(nullptr), "", "../c.xml"}) {
    EXPECT_EQ(output_of([&] { rc = kd_discard_setcfg(bad); }),
              "kd_discard_setcfg: Invalid argument\n");
    EXPECT_EQ(rc, -1);
  }
  EXPECT_EQ(kd_discard_setcfg(std::string(119, 'n').c_str()), -1);
}

// Failed finalizes keep their slots until discarded: a process that
// discards what it cannot apply never runs out of the 64 slots.
TEST_F(BatchTest, DiscardedFailuresNeverExhaustTheTable) {
  // 70 rounds are more than the table has slots, so if each round kept its slot, round 65 could no
  // longer queue its edit.
  for (int i = 0; i < 70; ++i) {
    std::string name = "f" + std::to_string(i) + ".xml";
    add(name, kDoc);
    ASSERT_EQ(prepare(name.c_str(), "g", "nokey", "v"), 0) << name;
    ASSERT_EQ(finalize(name.c_str()).rc, -1);
    ASSERT_EQ(kd_discard_setcfg(name.c_str()), 0);
  }
  EXPECT_EQ(queued_names(), std::set<std::string>{});
  // Filling the table to its 64 names proves that all slots came back, not just one that was used
  // over and over.
  for (int i = 0; i < 64; ++i) {
    std::string name = "n" + std::to_string(i) + ".xml";
    ASSERT_EQ(prepare(name.c_str(), "g", "k", "v"), 0) << name;
  }
}

TEST_F(BatchTest, FinalizeOfAMissingFileCreatesItAndKeepsTheQueue) {
  ASSERT_EQ(prepare("new.xml", "g", "k", "v"), 0);
  // The mode of the new file depends on the mask. Of 0777 the mask 027 leaves the 0750 expected
  // below.
  mode_t old_mask = umask(027);
  Result r = finalize("new.xml");
  umask(old_mask);
  EXPECT_EQ(r.rc, -1);
  // The file was created a moment ago and has no signature, so the check fails and the edit is not
  // applied. Creation alone does not make a file acceptable.
  EXPECT_EQ(r.out, "kd_check_signcfg: open failed, sigpath " + sig("new.xml") +
                       "\nkd_finalize_setcfg: Invalid signature\n");
  struct stat st;
  ASSERT_EQ(stat(path("new.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(queued_edits("new.xml"), std::vector<std::string>{"g/k=v#100"});

  // Signed but empty, it does not parse: the queue stays again.
  ASSERT_EQ(kd_signcfg(nullptr, "new.xml"), 0);
  r = finalize("new.xml");
  EXPECT_EQ(r.rc, -1);
  // The digest of an empty file is as good as any other, so the check passes now and the failure
  // moves on to the parser.
  EXPECT_EQ(r.out, "xml_get_doc: xmlParseFile failed, docname " + path("new.xml") +
                       "\nkd_finalize_setcfg: xml_get_doc failed\n");
  EXPECT_EQ(read_file(path("new.xml")), "");
  EXPECT_EQ(queued_edits("new.xml"), std::vector<std::string>{"g/k=v#100"});
}

TEST_F(BatchTest, FinalizeThatCannotOpenOrTrustTheFileKeepsTheQueue) {
  // Queueing does not look at the file or its directory, so a name that cannot be opened is
  // noticed only when the queue is applied.
  ASSERT_EQ(prepare("nodir/a.xml", "g", "k", "v"), 0);
  Result r = finalize("nodir/a.xml");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "kd_finalize_setcfg: Fail to open file " + path("nodir/a.xml") + "\n");
  EXPECT_FALSE(file_exists(path("nodir")));
  EXPECT_EQ(queued_edits("nodir/a.xml"), std::vector<std::string>{"g/k=v#100"});

  add("c.xml", kDoc);
  // One more line end leaves the document as valid XML but changes the digest, so the refusal can
  // only come from the signature.
  write_file(path("c.xml"), std::string(kDoc) + "\n");
  const std::string before = state("c.xml");
  // An edit that would fail behind one that would not: the check decides
  // before either is looked at, and nothing leaves the queue.
  ASSERT_EQ(prepare("c.xml", "g", "k", "v"), 0);
  ASSERT_EQ(prepare("c.xml", "g", "nokey", "w"), 0);
  r = finalize("c.xml");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "kd_finalize_setcfg: Invalid signature\n");
  EXPECT_EQ(state("c.xml"), before);
  EXPECT_EQ(queued_edits("c.xml"), (std::vector<std::string>{"g/k=v#100", "g/nokey=w#100"}));
}

TEST_F(BatchTest, SlotTakenByAnotherNameMeanwhileIsLeftAlone) {
  add("c.xml", kDoc);
  ASSERT_EQ(prepare("c.xml", "g", "k", "mine"), 0);
  // Between the name scan and the application, the queue goes and its slot
  // is taken by another name.
  kdconf::fault_hook_for_testing = [](const char *point) {
    // The point may be reached more than once. Asking for the edits of other.xml makes the
    // exchange happen the first time only, so the queue just filled is not emptied again.
    if (std::strcmp(point, "store:read") == 0 && queued_edits("other.xml").empty()) {
      drain_table();
      kd_prepare_setcfg("other.xml", "g", "k", "theirs", 6);
    }
    return 0;
  };
  Result r = finalize("c.xml");
  kdconf::fault_hook_for_testing = nullptr;
  // The queue that was found is gone, so there is nothing left to apply and nothing to report as
  // an error. The file keeps its old value and its valid signature.
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(value_of("c.xml", "k"), "old");
  EXPECT_EQ(kd_check_signcfg(nullptr, "c.xml"), 1);
  // Slot 0 is the one the scan had found for c.xml. A finalize that went by the position alone
  // would have applied or freed the edits of the other name.
  EXPECT_EQ(queue_table()[0].first, "other.xml");
  EXPECT_EQ(queued_edits("other.xml"), std::vector<std::string>{"g/k=theirs#6"});
}

TEST_F(BatchTest, FinalizeOfAPathTooLongCreatesNothingAndKeepsTheQueue) {
  // Queueing forms no path; applying does, and root "/" name is 128 characters.
  const std::string name(127 - root().size(), 'p');
  // The name itself keeps within its limit of 118, so queueing accepts it. It is the path made
  // from root and name that turns out too long.
  ASSERT_EQ(prepare(name.c_str(), "g", "k", "v"), 0);
  Result r = finalize(name.c_str());
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "kd_finalize_setcfg: path too long\n");
  EXPECT_TRUE(entries(root()).empty());
  EXPECT_EQ(queued_edits(name), std::vector<std::string>{"g/k=v#100"});
}

TEST_F(BatchTest, FailedSaveKeepsTheWholeQueue) {
  add("c.xml", kDoc);
  ASSERT_EQ(prepare("c.xml", "g", "k", "one"), 0);
  ASSERT_EQ(prepare("c.xml", "g", "k2", "two"), 0);
  const std::string before = state("c.xml");
  kdconf::fault_hook_for_testing = fail_replacement;
  Result r = finalize("c.xml");
  kdconf::fault_hook_for_testing = nullptr;
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.out, "kd_finalize_setcfg: save failed, cfgpath " + path("c.xml") + "\n");
  EXPECT_EQ(state("c.xml"), before);
  EXPECT_EQ(entries(root()), (std::set<std::string>{"c.xml", "sig"}));
  // Unlike an edit that cannot be applied, a failed save takes nothing out of the queue: both
  // edits had worked on the document in memory, but neither has reached the file.
  EXPECT_EQ(queued_edits("c.xml"), (std::vector<std::string>{"g/k=one#100", "g/k2=two#100"}));

  // With the hook gone, the same call succeeds on the edits that were kept. Nothing had to be
  // queued again.
  r = finalize("c.xml");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(value_of("c.xml", "k"), "one");
  EXPECT_EQ(value_of("c.xml", "k2"), "two");
  EXPECT_TRUE(queued_names().empty());
}

TEST_F(BatchTest, TableHolds64NamesAndSaysSoWhenFull) {
  for (int i = 0; i < 64; ++i) {
    std::string name = "n" + std::to_string(i) + ".xml";
    ASSERT_EQ(prepare(name.c_str(), "g", "k", "v"), 0) << name;
  }
  // The whole table is kept for comparison, so a refused edit that changed any of the slots would
  // be noticed.
  const Table full = queue_table();
  const std::string message =
      "kd_prepare_setcfg: there are too much data in the buffer now, please do finalization "
      "first.\n";
  // This message is printed with diagnostics on or off, unlike the other lines of the library.
  for (const char *debug : {static_cast<const char *>(nullptr), "1"}) {
    SCOPED_TRACE(debug ? "diagnostics on" : "diagnostics off");
    ScopedEnv env("KDCONF_DEBUG", debug);
    int rc = 0;
    std::string out = output_of([&] { rc = kd_prepare_setcfg("n64.xml", "g", "k", "v", 1); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, message);
    EXPECT_EQ(queue_table(), full);
  }
  // A name that already has a slot can still take more edits when the table is full. The limit
  // counts names, not edits.
  ASSERT_EQ(prepare("n17.xml", "g", "k2", "w"), 0);
  EXPECT_EQ(queued_edits("n17.xml"), (std::vector<std::string>{"g/k=v#100", "g/k2=w#100"}));
}

TEST_F(BatchTest, NamesOfOneFileSpelledTwoWaysUseTwoSlots) {
  add("a.xml", kDoc);
  ASSERT_EQ(prepare("a.xml", "g", "k", "plain"), 0);
  ASSERT_EQ(prepare("./a.xml", "g", "k", "dotted"), 0);
  EXPECT_EQ(queued_names(), (std::set<std::string>{"a.xml", "./a.xml"}));
  // Only the queue under this spelling is applied. The edit under "./a.xml" stays, although it is
  // meant for the same file.
  EXPECT_EQ(finalize("a.xml").rc, 0);
  EXPECT_EQ(value_of("a.xml", "k"), "plain");
  EXPECT_EQ(queued_names(), (std::set<std::string>{"./a.xml"}));
}

TEST(BatchNameLength, LongestAcceptedNameIs118Characters) {
  // There is no fixture here to empty the table, so the test does it itself at both ends.
  drain_table();
  // Paths up to 127 characters are accepted, so with a slash and a name of 118 the root may have
  // at most 8. The scratch root of the fixture could be longer than that.
  kdtest::ShortRoot root;
  ScopedEnv quiet("KDCONF_DEBUG", nullptr);
  const std::string name(118, 'm');
  write_file(root.path(name), kDoc);
  ASSERT_EQ(kd_signcfg(nullptr, name.c_str()), 0);
  ASSERT_EQ(kd_prepare_setcfg(name.c_str(), "g", "k", "longest", 7), 0);
  EXPECT_EQ(kd_finalize_setcfg(name.c_str()), 0);
  EXPECT_EQ(kd_check_signcfg(nullptr, name.c_str()), 1);
  EXPECT_NE(read_file(root.path(name)).find("<k>longest</k>"), std::string::npos);
  drain_table();
}

// ---- setcfg_lk held by another thread --------------------------------------

using TableLockHolder = kdtest::QueueTableHolder;

// Gives the hook below, which captures nothing, access to the lock holder. It is set only while
// one of its cases runs.
TableLockHolder *g_holder = nullptr;

TEST_F(BatchTest, PrepareFailsAtOnceWhileTheTableIsLocked) {
  TableLockHolder holder;
  holder.start();
  holder.lock();
  int rc = 0;
  std::string out = output_of([&] { rc = kd_prepare_setcfg("c.xml", "g", "k", "v", 1); });
  // The lock is given up before the table is looked at below.
  holder.release();
  // A busy table has its own result, so a caller can tell that trying again may help, while -1
  // stands for an edit that was refused.
  EXPECT_EQ(rc, -EBUSY);
  EXPECT_EQ(out, "kd_prepare_setcfg: lock setcfg_lk failed\n");
  EXPECT_TRUE(queued_names().empty());
}

// The table is taken between the name scan and the application.  The
// check still decides first: a file that fails it reports only that.
TEST_F(BatchTest, FinalizeFailsAtOnceWhenTheTableIsLockedAfterItsScan) {
  add("c.xml", kDoc);
  add("bad.xml", kDoc);
  write_file(path("bad.xml"), std::string(kDoc) + " ");
  struct Case {
    const char *cfg;
    int rc;
    std::string out;
  };
  // The table is locked in both cases. Only the file with a valid signature gets as far as needing
  // it, and so reports -EBUSY.
  const Case cases[] = {
      {"c.xml", -EBUSY, "kd_finalize_setcfg: lock setcfg_lk failed\n"},
      {"bad.xml", -1, "kd_finalize_setcfg: Invalid signature\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cfg);
    ASSERT_EQ(prepare(c.cfg, "g", "k", "new"), 0);
    const std::string before = state(c.cfg);
    TableLockHolder holder;
    holder.start();
    g_holder = &holder;
    kdconf::fault_hook_for_testing = [](const char *point) {
      // Asking requested() keeps the hook from locking a second time if the point is reached
      // again.
      if (std::strcmp(point, "store:read") == 0 && !g_holder->requested()) g_holder->lock();
      return 0;
    };
    Result r = finalize(c.cfg);
    kdconf::fault_hook_for_testing = nullptr;
    holder.release();
    g_holder = nullptr;
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(state(c.cfg), before);
    // In both cases the edit is still queued afterwards, so the caller can finalize again without
    // preparing it anew.
    EXPECT_EQ(queued_edits(c.cfg), std::vector<std::string>{"g/k=new#100"});
  }
}

// ---- setcfg_lk waited for within the thread's lock wait ---------------------

// Runs `call` on a thread of its own, which has no lock wait of its own and
// so follows the process's default, set to `default_ms` for the call; the
// table holder lets go `release_after` later.  Returns the call's result and
// whether it returned before the holder let go.
struct Waited {
  int rc = 0;
  bool early = false;
};
Waited with_default_wait(unsigned int default_ms, TableLockHolder &holder,
                         const std::function<int()> &call) {
  const unsigned int before = kd_set_default_lock_wait(default_ms);
  std::atomic<bool> released{false};
  Waited w;
  std::thread caller([&] {
    w.rc = call();
    w.early = !released;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  released = true;
  holder.release();
  caller.join();
  kd_set_default_lock_wait(before);
  return w;
}

TEST_F(BatchTest, PrepareAndFinalizeWaitForTheTableWithinTheThreadsWait) {
  add("c.xml", kDoc);
  {
    TableLockHolder holder;
    holder.start();
    holder.lock();
    Waited w = with_default_wait(5000, holder,
                                 [] { return kd_prepare_setcfg("c.xml", "g", "k", "new", 3); });
    EXPECT_EQ(0, w.rc);
    EXPECT_FALSE(w.early) << "returned while the table was held";
  }
  EXPECT_EQ(queued_edits("c.xml"), std::vector<std::string>{"g/k=new#3"});
  {
    // Taken between the name scan and the application, as above.
    TableLockHolder holder;
    holder.start();
    g_holder = &holder;
    kdconf::fault_hook_for_testing = [](const char *point) {
      if (std::strcmp(point, "store:read") == 0 && !g_holder->requested()) g_holder->lock();
      return 0;
    };
    Waited w = with_default_wait(5000, holder, [] { return kd_finalize_setcfg("c.xml"); });
    kdconf::fault_hook_for_testing = nullptr;
    g_holder = nullptr;
    EXPECT_EQ(0, w.rc);
    EXPECT_FALSE(w.early) << "returned while the table was held";
  }
  EXPECT_EQ("new", value_of("c.xml", "k"));
  EXPECT_TRUE(queued_names().empty());
  // A thread's own wait of 0 overrides the default: -EBUSY at once.
  TableLockHolder holder;
  holder.start();
  holder.lock();
  Waited w = with_default_wait(5000, holder, [] {
    kd_set_lock_wait(0);
    return kd_prepare_setcfg("c.xml", "g", "k", "again", 5);
  });
  EXPECT_EQ(-EBUSY, w.rc);
  EXPECT_TRUE(w.early);
}

// Where the finalize below stops: once the new file is written, until the
// test lets it go.
std::atomic<int> g_saving{0};
int stop_while_saving(const char *point) {
  if (std::strcmp(point, "replace:written") != 0) return 0;
  g_saving = 1;
  while (g_saving != 2) std::this_thread::yield();
  return 0;
}

// A finalize holds the table while it applies its edits, not while it saves
// them: the other threads queue meanwhile (with no wait of their own), an
// edit queued for its own name meanwhile stays queued behind the ones it
// saves, and a discard of that name waits until it has dropped those.
TEST_F(BatchTest, FinalizeLetsTheTableGoWhileItSaves) {
  add("c.xml", kDoc);
  ASSERT_EQ(prepare("c.xml", "g", "k", "new"), 0);
  kdconf::fault_hook_for_testing = stop_while_saving;
  g_saving = 0;
  Result saved;
  std::thread finalizer([&] { saved = finalize("c.xml"); });
  while (g_saving != 1) std::this_thread::yield();
  EXPECT_EQ(0, prepare("d.xml", "g", "k", "other"));
  EXPECT_EQ(0, prepare("c.xml", "g", "k2", "later"));
  std::atomic<int> discarded{1};
  std::thread discarder([&] { discarded = kd_discard_setcfg("c.xml"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(1, discarded.load()) << "the discard did not wait for the save";
  g_saving = 2;
  finalizer.join();
  discarder.join();
  kdconf::fault_hook_for_testing = nullptr;
  EXPECT_EQ(0, saved.rc);
  EXPECT_EQ("", saved.out);
  EXPECT_EQ("new", value_of("c.xml", "k"));
  EXPECT_EQ("old2", value_of("c.xml", "k2"));
  // The discard found the edit queued behind: the slot was kept for it.
  EXPECT_EQ(0, discarded.load());
  EXPECT_EQ(queued_names(), std::set<std::string>{"d.xml"});
}

}  // namespace
