// Reasons of failures: every store, signature and key-access call leaves the
// precise reason of its failure in kd_last_error(), a success leaves KD_OK,
// the reason belongs to the calling thread, and kd_strerror words each one.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/fault.h"
#include "kdconf.h"
#include "store/batch_queue.h"
#include "support/child.h"
#include "support/store_root.h"

namespace {

using kdtest::StoreRoot;
using kdtest::write_file;

// The name k occurs three times, under g, two and k2, while g and k2 occur once each. So the
// guarded calls, which are given a group, can reach g/k, but a key-access call for plain k is
// ambiguous and fails with KD_EINVAL. The key-access cases that must get past that check use g or
// k2.
const char kDocument[] = "<c><g><k>v</k></g><two><k>1</k><k2><k>2</k></k2></two></c>\n";

// Makes the file-replacement step `point` fail with `err` for a scope.
class FailingStep {
 public:
  // The hook is a lambda without captures, so it reads the step and the error from static members,
  // which are set before it is installed. For the named step it returns the negated errno, such as
  // -ENOSPC; for other steps it returns 0, which injects no failure. A second live object would
  // overwrite the first one's step and error.
  FailingStep(const char *point, int err) {
    point_ = point;
    err_ = err;
    kdconf::fault_hook_for_testing = [](const char *p) {
      return std::strcmp(p, point_) == 0 ? -err_ : 0;
    };
  }
  // Sets the hook to null rather than back to an earlier value, so these objects must not be
  // nested. In the cases below the result of the call is computed before this runs, so the fault
  // covers the whole call.
  ~FailingStep() { kdconf::fault_hook_for_testing = nullptr; }
  FailingStep(const FailingStep &) = delete;
  FailingStep &operator=(const FailingStep &) = delete;

 private:
  static const char *point_;
  static int err_;
};
const char *FailingStep::point_ = nullptr;
int FailingStep::err_ = 0;

// Shared output buffer for the reads; the tests look at results and reasons, not at the text left
// here. A read on a second thread should bring its own buffer, as EachThreadHasItsOwn does.
char buf[64];
// Only tells failure from success. The reason stays in kd_last_error() for the caller, who must
// read it before making another library call on the same thread.
bool get_fails(const char *cfg, const char *group = "g", const char *key = "k") {
  return kd_getcfg(cfg, group, key, buf, sizeof buf) != 0;
}
// The length comes from strlen, so value must not be null; the null value case calls kd_setcfg
// directly for that reason.
bool set_fails(const char *cfg, const char *group = "g", const char *key = "k",
               const char *value = "new") {
  return kd_setcfg(cfg, group, key, value, static_cast<unsigned int>(std::strlen(value))) != 0;
}
// The returned string belongs to the caller and is freed here; free accepts the null of a failed
// read.
bool keyval_get_fails(const std::string &path, const char *key) {
  char *v = kdconf_get_keyval(path.c_str(), key);
  std::free(v);
  return v == nullptr;
}

// One row of the table: a label for messages, the reason expected, and the call that must fail.
// The call has to be the last library call that fails makes, since a later one would replace the
// reason.
struct Case {
  const char *what;
  int reason;
  // Prepares the root (c.xml holds kDocument, signed) and makes the call;
  // true when the call failed.
  std::function<bool(const StoreRoot &)> fails;
};

const std::string long_name(119, 'n');

const Case kCases[] = {
    // Guarded read.
    {"get: null group", KD_EINVAL, [](const StoreRoot &) { return get_fails("c.xml", nullptr); }},
    {"get: name of 119 characters", KD_EINVAL,
     [](const StoreRoot &) { return get_fails(long_name.c_str()); }},
    {"get: name leaving the root", KD_EINVAL,
     [](const StoreRoot &) { return get_fails("../c.xml"); }},
    {"get: missing file", KD_ENOFILE, [](const StoreRoot &) { return get_fails("none.xml"); }},
    {"get: missing signature", KD_ENOSIG,
     [](const StoreRoot &r) {
       // A file's signature is kept under the root as sig/<name>.sig. Removing it leaves c.xml
       // itself intact, so only the absence of the signature can be the reason.
       unlink((r.root() + "/sig/c.xml.sig").c_str());
       return get_fails("c.xml");
     }},
    {"get: changed file", KD_EBADSIG,
     [](const StoreRoot &r) {
       // write_file changes the content without signing it again, unlike root.add, so the old
       // signature remains but no longer matches. That gives KD_EBADSIG, where a removed signature
       // gives KD_ENOSIG.
       write_file(r.path("c.xml"), "<c><g><k>w</k></g></c>\n");
       return get_fails("c.xml");
     }},
    {"get: short signature", KD_EBADSIG,
     [](const StoreRoot &r) {
       // The signature file exists but holds just five bytes, which counts as a bad signature and
       // not as a missing one.
       write_file(r.root() + "/sig/c.xml.sig", "short");
       return get_fails("c.xml");
     }},
    {"get: missing group", KD_ENOGROUP, [](const StoreRoot &) { return get_fails("c.xml", "h"); }},
    {"get: missing key", KD_ENOKEY, [](const StoreRoot &) { return get_fails("c.xml", "g", "j"); }},
    {"get: not well-formed", KD_EPARSE,
     [](const StoreRoot &r) {
       // Added through root.add so that the broken text carries a matching signature. Otherwise
       // the signature check would fail first and the parser's reason would never be seen.
       r.add("bad.xml", "<c><g><k>v</k></g>\n");
       return get_fails("bad.xml");
     }},
    {"get: written by another process", KD_ELOCKED,
     [](const StoreRoot &r) {
       // The lock is held by another process because a process's own record locks do not conflict
       // with each other. If it could not be taken, held() makes the case return false, and the
       // test reports that instead of passing without a conflict.
       kdtest::HeldElsewhere lock(r.path("c.xml"), F_WRLCK);
       return lock.held() && get_fails("c.xml");
     }},
    // Guarded write.
    {"set: null value", KD_EINVAL,
     [](const StoreRoot &) { return kd_setcfg("c.xml", "g", "k", nullptr, 1) != 0; }},
    {"set: missing file", KD_ENOFILE, [](const StoreRoot &) { return set_fails("none.xml"); }},
    {"set: changed file", KD_EBADSIG,
     [](const StoreRoot &r) {
       write_file(r.path("c.xml"), "<c><g><k>w</k></g></c>\n");
       return set_fails("c.xml");
     }},
    // The new content is made before the check: the check's failure is the
    // reason, not the missing group.
    {"set: changed file, missing group", KD_EBADSIG,
     [](const StoreRoot &r) {
       write_file(r.path("c.xml"), "<c><g><k>w</k></g></c>\n");
       return set_fails("c.xml", "h");
     }},
    {"set: missing signature, missing key", KD_ENOSIG,
     [](const StoreRoot &r) {
       unlink((r.root() + "/sig/c.xml.sig").c_str());
       return set_fails("c.xml", "g", "j");
     }},
    {"set: missing group", KD_ENOGROUP, [](const StoreRoot &) { return set_fails("c.xml", "h"); }},
    {"set: missing key", KD_ENOKEY, [](const StoreRoot &) { return set_fails("c.xml", "g", "j"); }},
    {"set: not well-formed", KD_EPARSE,
     [](const StoreRoot &r) {
       r.add("bad.xml", "<c><g><k>v</k></g>\n");
       return set_fails("bad.xml");
     }},
    {"set: value not UTF-8", KD_EVALUE,
     [](const StoreRoot &) { return set_fails("c.xml", "g", "k", "a\xff"); }},
    {"set: control character", KD_EVALUE,
     [](const StoreRoot &) { return set_fails("c.xml", "g", "k", "a\x01"); }},
    {"set: read by another process", KD_ELOCKED,
     [](const StoreRoot &r) {
       // A shared lock is enough to keep a writer out, while the read case above needs an
       // exclusive one, since readers can share.
       kdtest::HeldElsewhere lock(r.path("c.xml"), F_RDLCK);
       return lock.held() && set_fails("c.xml");
     }},
    {"set: device full", KD_ENOSPC,
     [](const StoreRoot &) {
       // Makes the replacement report ENOSPC at its half-written step, so no device has to be
       // filled. The next case injects EIO at the flushed step and expects the general KD_EIO.
       FailingStep full("replace:half-written", ENOSPC);
       return set_fails("c.xml");
     }},
    {"set: flush fails", KD_EIO,
     [](const StoreRoot &) {
       FailingStep broken("replace:flushed", EIO);
       return set_fails("c.xml");
     }},
    // Batched edits; every name is used by one case only, since a failed
    // finalize keeps its queue.
    {"prepare: empty name", KD_EINVAL,
     [](const StoreRoot &) { return kd_prepare_setcfg("", "g", "k", "v", 1) != 0; }},
    {"prepare: group of 65 characters", KD_EINVAL,
     [](const StoreRoot &) {
       // The temporary string lives until the end of the full expression, so its pointer is valid
       // for the whole call. The other arguments are acceptable, leaving the 65-character group as
       // the cause.
       return kd_prepare_setcfg("c.xml", std::string(65, 'g').c_str(), "k", "v", 1) != 0;
     }},
    {"prepare: value not UTF-8", KD_EVALUE,
     [](const StoreRoot &) { return kd_prepare_setcfg("c.xml", "g", "k", "\xc3", 1) != 0; }},
    {"finalize: nothing queued", KD_EINVAL,
     [](const StoreRoot &) { return kd_finalize_setcfg("c.xml") != 0; }},
    {"finalize: missing key", KD_ENOKEY,
     [](const StoreRoot &r) {
       r.add("b1.xml", kDocument);
       // The result of the queueing call is not checked here. If it failed, finalize would find
       // nothing queued and give KD_EINVAL, which the test would show as the wrong reason.
       kd_prepare_setcfg("b1.xml", "g", "j", "v", 1);
       return kd_finalize_setcfg("b1.xml") != 0;
     }},
    {"finalize: changed file, missing key", KD_EBADSIG,
     [](const StoreRoot &r) {
       r.add("b2.xml", kDocument);
       // Two things are wrong at once, a stale signature and a missing key j. As with kd_setcfg,
       // the signature must be the one reported.
       write_file(r.path("b2.xml"), "<c><g><k>w</k></g></c>\n");
       kd_prepare_setcfg("b2.xml", "g", "j", "v", 1);
       return kd_finalize_setcfg("b2.xml") != 0;
     }},
    {"finalize: not well-formed", KD_EPARSE,
     [](const StoreRoot &r) {
       r.add("b3.xml", "<c>");
       kd_prepare_setcfg("b3.xml", "g", "k", "v", 1);
       return kd_finalize_setcfg("b3.xml") != 0;
     }},
    {"finalize: written by another process", KD_ELOCKED,
     [](const StoreRoot &r) {
       r.add("b4.xml", kDocument);
       // Queued before the lock is taken, so that finalize is the only call that meets the lock.
       kd_prepare_setcfg("b4.xml", "g", "k", "v", 1);
       kdtest::HeldElsewhere lock(r.path("b4.xml"), F_WRLCK);
       return lock.held() && kd_finalize_setcfg("b4.xml") != 0;
     }},
    {"finalize: file created, never signed", KD_ENOSIG,
     [](const StoreRoot &) {
       // Nothing in this case makes b5.xml beforehand. The expected reason is still the missing
       // signature, unlike kd_setcfg on a missing file, which gives KD_ENOFILE.
       kd_prepare_setcfg("b5.xml", "g", "k", "v", 1);
       return kd_finalize_setcfg("b5.xml") != 0;
     }},
    // Signatures.
    {"sign: null name", KD_EINVAL,
     [](const StoreRoot &) { return kd_signcfg(nullptr, nullptr) != 0; }},
    {"sign: missing file", KD_ENOFILE,
     [](const StoreRoot &) { return kd_signcfg(nullptr, "none.xml") != 0; }},
    {"check: null name", KD_EINVAL,
     [](const StoreRoot &) { return kd_check_signcfg(nullptr, nullptr) != 1; }},
    {"check: missing file", KD_ENOFILE,
     [](const StoreRoot &) { return kd_check_signcfg(nullptr, "none.xml") != 1; }},
    {"check: missing signature", KD_ENOSIG,
     [](const StoreRoot &r) {
       // Written without root.add, so it has no signature. kd_check_signcfg reports a match as 1,
       // not 0, which is why the check cases compare with 1.
       write_file(r.path("u.xml"), kDocument);
       return kd_check_signcfg(nullptr, "u.xml") != 1;
     }},
    {"check: changed file", KD_EBADSIG,
     [](const StoreRoot &r) {
       write_file(r.path("c.xml"), "<c/>\n");
       return kd_check_signcfg(r.root().c_str(), "c.xml") != 1;
     }},
    // Key access.
    {"keyval get: null key", KD_EINVAL,
     [](const StoreRoot &r) { return keyval_get_fails(r.path("c.xml"), nullptr); }},
    {"keyval get: key that is no name", KD_EINVAL,
     [](const StoreRoot &r) { return keyval_get_fails(r.path("c.xml"), "a b"); }},
    {"keyval get: missing file", KD_ENOFILE,
     [](const StoreRoot &r) { return keyval_get_fails(r.path("none.xml"), "k"); }},
    {"keyval get: no such element", KD_ENOKEY,
     [](const StoreRoot &r) { return keyval_get_fails(r.path("c.xml"), "j"); }},
    {"keyval get: two elements of the name", KD_EINVAL,
     [](const StoreRoot &r) { return keyval_get_fails(r.path("c.xml"), "k"); }},
    {"keyval get: not well-formed", KD_EPARSE,
     [](const StoreRoot &r) {
       // This file is unsigned as well as malformed, yet the parse error is expected: the
       // key-access calls take a path and are not held to a signature here.
       write_file(r.path("bad.xml"), "<c>");
       return keyval_get_fails(r.path("bad.xml"), "c");
     }},
    {"keyval set: missing file", KD_ENOFILE,
     [](const StoreRoot &r) {
       return kdconf_set_keyval(r.path("none.xml").c_str(), "k", "v", 1) != 0;
     }},
    {"keyval set: no such element", KD_ENOKEY,
     [](const StoreRoot &r) {
       return kdconf_set_keyval(r.path("c.xml").c_str(), "j", "v", 1) != 0;
     }},
    {"keyval set: negative length", KD_EINVAL,
     [](const StoreRoot &r) {
       return kdconf_set_keyval(r.path("c.xml").c_str(), "k", "v", -1) != 0;
     }},
    {"keyval set: control character", KD_EVALUE,
     [](const StoreRoot &r) {
       // Aims at g, which occurs once, so the control character is the only thing wrong; with k
       // the ambiguous name could be the reason instead.
       return kdconf_set_keyval(r.path("c.xml").c_str(), "g", "\x02", 1) != 0;
     }},
};

// Each case gets a new root, so damaged files do not carry over to the next one. Only the queue of
// batched edits outlives a case. A successful read of ok.xml before the call proves the reason was
// KD_OK, so the one found afterwards comes from the case; a second read shows that a success
// clears it.
TEST(Reasons, EachFailureNamesItsReasonAndASuccessClearsIt) {
  for (const Case &c : kCases) {
    StoreRoot root;
    root.add("c.xml", kDocument);
    root.add("ok.xml", kDocument);
    ASSERT_EQ(0, kd_getcfg("ok.xml", "g", "k", buf, sizeof buf)) << c.what;
    ASSERT_EQ(KD_OK, kd_last_error());
    ASSERT_TRUE(c.fails(root)) << c.what << ": the call succeeded";
    EXPECT_EQ(c.reason, kd_last_error()) << c.what << ": " << kd_strerror(kd_last_error())
                                         << " instead of " << kd_strerror(c.reason);
    EXPECT_EQ(0, kd_getcfg("ok.xml", "g", "k", buf, sizeof buf)) << c.what;
    EXPECT_EQ(KD_OK, kd_last_error()) << c.what;
  }
}

TEST(Reasons, SuccessOfEachCallClearsTheReason) {
  StoreRoot root;
  root.add("c.xml", kDocument);
  const std::string path = root.path("c.xml");
  // The entries run in order and depend on it: finalize needs the edit queued by the entry before
  // it. The key-access write comes last, so no guarded call has to accept the file after it.
  const std::pair<const char *, std::function<bool()>> calls[] = {
      {"kd_getcfg", [] { return kd_getcfg("c.xml", "g", "k", buf, sizeof buf) == 0; }},
      {"kd_setcfg", [] { return kd_setcfg("c.xml", "g", "k", "w", 1) == 0; }},
      {"kd_prepare_setcfg", [] { return kd_prepare_setcfg("c.xml", "g", "k", "x", 1) == 0; }},
      {"kd_finalize_setcfg", [] { return kd_finalize_setcfg("c.xml") == 0; }},
      {"kd_signcfg", [] { return kd_signcfg(nullptr, "c.xml") == 0; }},
      {"kd_check_signcfg", [] { return kd_check_signcfg(nullptr, "c.xml") == 1; }},
      {"kdconf_get_keyval",
       [&] {
         char *v = kdconf_get_keyval(path.c_str(), "g");
         std::free(v);
         return v != nullptr;
       }},
      {"kdconf_set_keyval", [&] { return kdconf_set_keyval(path.c_str(), "k2", "", 0) == 0; }},
  };
  for (const auto &call : calls) {
    // Puts a known failure in place before every call, so a KD_OK afterwards must have been set by
    // the call itself and cannot be left over.
    ASSERT_NE(0, kd_getcfg("none.xml", "g", "k", buf, sizeof buf));
    ASSERT_EQ(KD_ENOFILE, kd_last_error());
    EXPECT_TRUE(call.second()) << call.first;
    EXPECT_EQ(KD_OK, kd_last_error()) << call.first;
  }
}

TEST(Reasons, FullQueueIsOutOfMemory) {
  StoreRoot root;
  // The table of queued names is the process's: filled in a child.
  // Other tests of this process may have left names queued.
  int status = kdtest::in_child([] {
    // Tries 65 names, 0 to 64, against a table of 64. In an empty table f0 to f63 fit and f64 is
    // refused with -1. The child then exits with the reason itself, while 100 to 102 mark other
    // outcomes: an unexpected result, a success that left a reason, or no refusal at all.
    for (int i = 0; i <= 64; ++i) {
      const std::string name = "f" + std::to_string(i) + ".xml";
      int rc = kd_prepare_setcfg(name.c_str(), "g", "k", "v", 1);
      if (rc != 0) return rc == -1 ? kd_last_error() : 100;
      if (kd_last_error() != KD_OK) return 101;
    }
    return 102;  // 65 names queued
  });
  EXPECT_EQ(KD_ENOMEM, status);
}

TEST(Reasons, QueueBusyIsLockedInTheCallingThread) {
  StoreRoot root;
  int rc = 0, reason = -1;
  // Held by this thread while another one queues an edit. The call must return -EBUSY at once; if
  // it waited for the table, the join below would never finish. The reason is read inside that
  // thread because it is not visible from this one.
  kdconf::batch_queue.lock_table_for_testing();
  std::thread([&] {
    rc = kd_prepare_setcfg("q.xml", "g", "k", "v", 1);
    reason = kd_last_error();
  }).join();
  kdconf::batch_queue.unlock_table_for_testing();
  EXPECT_EQ(-EBUSY, rc);
  EXPECT_EQ(KD_ELOCKED, reason);
}

TEST(Reasons, EachThreadHasItsOwn) {
  StoreRoot root;
  root.add("c.xml", kDocument);
  // A new thread starts with KD_OK, whatever has failed on other threads.
  std::thread([] { EXPECT_EQ(KD_OK, kd_last_error()); }).join();
  ASSERT_NE(0, kd_getcfg("c.xml", "g", "j", buf, sizeof buf));
  ASSERT_EQ(KD_ENOKEY, kd_last_error());
  int other_failed = -1, other_succeeded = -1;
  std::thread([&] {
    char b[16];
    kd_getcfg("none.xml", "g", "k", b, sizeof b);
    other_failed = kd_last_error();
    kd_getcfg("c.xml", "g", "k", b, sizeof b);
    other_succeeded = kd_last_error();
  }).join();
  EXPECT_EQ(KD_ENOFILE, other_failed);
  EXPECT_EQ(KD_OK, other_succeeded);
  // The other thread has had a failure and a success since, and neither may have replaced or
  // cleared this thread's KD_ENOKEY.
  EXPECT_EQ(KD_ENOKEY, kd_last_error());
}

TEST(Reasons, FailureKeepsErrno) {
  StoreRoot root;
  // A value the failing call has no cause to set, so finding it unchanged shows that errno was
  // left alone.
  errno = ERANGE;
  ASSERT_NE(0, kd_getcfg(nullptr, "g", "k", buf, sizeof buf));
  EXPECT_EQ(ERANGE, errno);
  EXPECT_EQ(KD_EINVAL, kd_last_error());
}

TEST(Reasons, EveryReasonHasItsOwnText) {
  std::set<std::string> texts;
  // Relies on the reasons being consecutive, with KD_EROFS the highest. A reason added above it
  // needs this bound moved, or its text goes unchecked.
  for (int r = KD_OK; r <= KD_EROFS; ++r) {
    const char *text = kd_strerror(r);
    ASSERT_NE(nullptr, text) << r;
    EXPECT_STRNE("", text) << r;
    EXPECT_TRUE(texts.insert(text).second) << r << ": " << text << " twice";
  }
  // Unknown values, just outside the range on both sides and far beyond it, must still give a text
  // that no real reason uses. They may share one among themselves, since it is not added to the
  // set.
  for (int unknown : {-1, KD_EROFS + 1, 1000}) {
    const char *text = kd_strerror(unknown);
    ASSERT_NE(nullptr, text);
    EXPECT_STRNE("", text);
    EXPECT_EQ(0u, texts.count(text)) << unknown;
  }
}

// With only a few descriptors left, a call fails for want of them (KD_EIO)
// or succeeds; it never blames a signature that is there and matches.
TEST(Reasons, ShortOfDescriptorsIsNoSignatureProblem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' checks need descriptors of their own";
#endif
  if (std::getenv("KDCONF_UNDER_EMULATION"))
    GTEST_SKIP() << "the emulator needs descriptors of its own";
  StoreRoot root;
  root.add("c.xml", kDocument);
  kdtest::make_dirs(root.path("d"));
  root.add("d/e.xml", kDocument);
  const int status = kdtest::in_child([&] {
    // Lowered in the child only, so the test process keeps its own limit. A small limit also makes
    // the table quick to fill.
    struct rlimit few = {64, 64};
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) return 89;
    std::vector<int> fillers;
    // Opens until the process has no descriptor left; errno must then say EMFILE, as another error
    // would mean the table is not full. At least 16 fillers are required because up to 12 are
    // closed later.
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    if (errno != EMFILE || fillers.size() < 16) return 90;
    for (int left = 0; left <= 12; ++left) {
      // Frees exactly `left` descriptors from the end of the list: with 3 left and 50 fillers,
      // entries 49, 48 and 47 are closed. Going from 0 to 12 makes the calls run out at different
      // points of their work.
      for (int i = 0; i < left; ++i) close(fillers[fillers.size() - 1 - static_cast<unsigned>(i)]);
      struct Call {
        const char *what;
        std::function<int()> run;
      };
      const Call calls[] = {
          {"kd_getcfg", [] { return kd_getcfg("d/e.xml", "g", "k", buf, sizeof buf); }},
          {"kd_setcfg", [] { return kd_setcfg("c.xml", "g", "k", "v", 1); }},
          {"kd_check_signcfg", [] { return kd_check_signcfg(nullptr, "d/e.xml") == 1 ? 0 : -1; }},
          {"kd_signcfg", [] { return kd_signcfg(nullptr, "c.xml"); }},
      };
      for (const Call &c : calls) {
        const int rc = c.run();
        const int reason = kd_last_error();
        // Success is fine with any number left. A failure may only be put down to resources; a
        // reason such as KD_ENOSIG or KD_ENOFILE would mean that a failed open was taken for a
        // missing file.
        if (rc != 0 && reason != KD_EIO && reason != KD_ENOMEM) {
          std::fprintf(stderr, "%s with %d descriptors left: %d, reason %d\n", c.what, left, rc,
                       reason);
          return 1;
        }
      }
      // Refills the same entries so that the next round starts from a full table again. Had a call
      // left a descriptor open, one of these opens would fail and the child would return 91.
      for (int i = 0; i < left; ++i) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 91;
        fillers[fillers.size() - 1 - static_cast<unsigned>(i)] = fd;
      }
    }
    // The final signature checks need descriptors, so the fillers are released first.
    for (int fd : fillers) close(fd);
    // Whatever failed, the files are as signed as they were.
    return kd_check_signcfg(nullptr, "c.xml") == 1 && kd_check_signcfg(nullptr, "d/e.xml") == 1 ? 0
                                                                                                : 2;
  });
  EXPECT_EQ(0, status);
}

// A full file system and a read-only one, each in a mount namespace of a
// child: every write that needs space fails as KD_ENOSPC (a directory it
// could not make included: no missing file), every write on the read-only
// medium as KD_EROFS.
TEST(Reasons, FullAndReadOnlyFileSystems) {
  StoreRoot root;
  root.add("c.xml", kDocument);
  const std::string dir = root.root();
  struct Write {
    const char *what;
    int reason;
    std::function<int()> call;  // the call's result
  };
  // The signing case must stay last because it moves sig/ away for good. A failed rename yields 0,
  // which the runner treats as a case that did not fail as expected.
  const Write on_full[] = {
      {"set", KD_ENOSPC, [] { return kd_setcfg("c.xml", "g", "k", "new", 3); }},
      {"create in a missing directory", KD_ENOSPC,
       [] { return kd_writecfg("sub/new.xml", "<c/>", 4, KD_WRITE_EXCL); }},
      {"sign with sig/ missing", KD_ENOSPC,
       [&] {
         return rename((dir + "/sig").c_str(), (dir + "/sig.away").c_str()) == 0
                    ? kd_signcfg(nullptr, "c.xml")
                    : 0;
       }},
  };
  const Write on_read_only[] = {
      {"set", KD_EROFS, [] { return kd_setcfg("c.xml", "g", "k", "new", 3); }},
      {"create", KD_EROFS, [] { return kd_writecfg("new.xml", "<c/>", 4, KD_WRITE_EXCL); }},
      {"sign", KD_EROFS, [] { return kd_signcfg(nullptr, "c.xml"); }},
      {"remove", KD_EROFS, [] { return kd_removecfg("c.xml"); }},
  };
  // 0 passed; 77 no namespace; 10 + i: case i failed with another reason.
  auto run = [&](bool full, const Write *cases, std::size_t n) {
    return kdtest::in_child([&] {
      // The mounts below must stay within the child. A new namespace alone may still pass them on
      // to the parent's, so the whole tree is made private first; without the needed privilege the
      // child returns 77.
      if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr))
        return 77;
      if (full) {
        // A small file system of its own with every inode taken: no file,
        // temporary file or directory can be made on it.
        if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,nr_inodes=16") != 0) return 77;
        // The new mount hides what root.add put in this directory, so the file and sig/ are made
        // again and signed while inodes are still free.
        kdtest::make_dirs(dir + "/sig");
        write_file(dir + "/c.xml", kDocument);
        if (kd_signcfg(nullptr, "c.xml") != 0) return 2;
        // Empty files use up inodes, not data space, so at most 16 rounds are needed before open
        // fails. That failure is the intended end of the loop.
        for (int i = 0;; ++i) {
          int fd = open((dir + "/fill" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0600);
          if (fd < 0) break;
          close(fd);
        }
      } else if (mount(dir.c_str(), dir.c_str(), "none", MS_BIND, nullptr) != 0 ||
                 mount("none", dir.c_str(), "none", MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr)) {
        // Reached when either mount fails. The directory is first bound onto itself and then
        // remounted, because a plain bind mount does not take the read-only flag in the same step.
        return 77;
      }
      for (std::size_t i = 0; i < n; ++i) {
        // A call that succeeds counts against the test just like one with the wrong reason. The
        // exit status names the case: the second one, at index 1, gives 11.
        if (cases[i].call() == 0 || kd_last_error() != cases[i].reason) {
          std::fprintf(stderr, "%s: reason %d\n", cases[i].what, kd_last_error());
          return static_cast<int>(10 + i);
        }
      }
      return 0;
    });
  };
  int status = run(true, on_full, std::size(on_full));
  // The 77 leads to a skip only for the first run. For the read-only run below any status but 0 is
  // a failure.
  if (status == 77) GTEST_SKIP() << "no mount namespace or tmpfs for this process";
  EXPECT_EQ(status, 0) << "full file system";
  EXPECT_EQ(run(false, on_read_only, std::size(on_read_only)), 0) << "read-only file system";
}

// Run unprivileged by the permission tests.
TEST(Reasons, FileThatMayOnlyBeReadIsAPermissionProblemForAWrite) {
  // Root bypasses the permission bits, so none of the refusals below would happen.
  if (kdtest::running_as_root()) GTEST_SKIP() << "root may write any file";
  StoreRoot root;
  root.add("c.xml", kDocument);
  ASSERT_EQ(0, chmod(root.path("c.xml").c_str(), 0444));
  EXPECT_TRUE(set_fails("c.xml"));
  EXPECT_EQ(KD_EACCES, kd_last_error());
  // With no permission bits at all, reading fails too, both through the guarded read and through
  // key access. k2 occurs once, so the permission is what stops the latter.
  ASSERT_EQ(0, chmod(root.path("c.xml").c_str(), 0));
  EXPECT_TRUE(get_fails("c.xml"));
  EXPECT_EQ(KD_EACCES, kd_last_error());
  EXPECT_TRUE(keyval_get_fails(root.path("c.xml"), "k2"));
  EXPECT_EQ(KD_EACCES, kd_last_error());
  // Makes the file readable again, so that signing can fail only at the sig/ directory, which the
  // next step closes to new entries.
  ASSERT_EQ(0, chmod(root.path("c.xml").c_str(), 0644));
  ASSERT_EQ(0, chmod((root.root() + "/sig").c_str(), 0555));
  EXPECT_NE(0, kd_signcfg(nullptr, "c.xml"));
  EXPECT_EQ(KD_EACCES, kd_last_error());
  // Entries cannot be removed from a directory without write permission, so the mode is put back
  // before the root goes out of scope.
  ASSERT_EQ(0, chmod((root.root() + "/sig").c_str(), 0755));
}

}  // namespace
