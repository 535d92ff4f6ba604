// Where and when the library's diagnostics go: nothing touches standard
// output while diagnostics are off, no line is written while a call holds
// a file's lock, and a log function (kd_set_log) takes every line instead.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kdconf.h"
#include "support/child.h"
#include "support/store_root.h"
#include "support/test_support.h"

using kdtest::ScopedEnv;
using kdtest::StdoutCapture;
using kdtest::StoreRoot;

namespace {

constexpr const char *kDoc = "<config>\n  <log>\n    <level>info</level>\n  </log>\n</config>\n";

// Lines a log function received, in order.
struct Received {
  std::mutex m;
  std::vector<std::string> lines;
  static void fn(void *ctx, const char *line) {
    auto *self = static_cast<Received *>(ctx);
    std::lock_guard<std::mutex> hold(self->m);
    self->lines.emplace_back(line);
  }
  bool has(const std::string &part) {
    std::lock_guard<std::mutex> hold(m);
    for (const std::string &l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// Clears the log function when a test ends, whatever it asserted.
struct LogReset {
  ~LogReset() { kd_set_log(nullptr, nullptr); }
};

// Every kind of call, successful and failing, with diagnostics off: in a
// fresh process (whose standard output nobody has used yet) the stream is
// still unoriented afterwards, so nothing was printed to it, not even an
// empty string, and a thread holding its lock meanwhile blocks nothing.
TEST(DiagnosticsOff, NoCallTouchesStandardOutput) {
  StoreRoot root;
  root.add("a.xml", kDoc);
  kdtest::write_file(root.path("bad.xml"), "<config><log>");
  int rc = kdtest::in_child(
      [&] {
        // A stream nobody has used yet (the test framework's printing
        // oriented the inherited one).
        stdout = fdopen(dup(1), "w");
        if (!stdout || fwide(stdout, 0) != 0) return 10;
        // Another thread holds standard output's lock throughout.
        std::atomic<bool> locked{false}, done{false};
        std::thread holder([&] {
          flockfile(stdout);
          locked = true;
          while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          funlockfile(stdout);
        });
        while (!locked) std::this_thread::yield();
        char buf[32];
        bool ok = kd_getcfg("a.xml", "log", "level", buf, sizeof buf) == 0 &&
                  kd_getcfg("a.xml", "log", "nosuch", buf, sizeof buf) == -1 &&
                  kd_getcfg("bad.xml", "log", "level", buf, sizeof buf) == -1 &&
                  kd_setcfg("a.xml", "log", "level", "debug", 5) == 0 &&
                  kd_prepare_setcfg("a.xml", "log", "level", "warn", 4) == 0 &&
                  kd_finalize_setcfg("a.xml") == 0 && kd_finalize_setcfg("a.xml") == -1 &&
                  kd_check_signcfg(nullptr, "bad.xml") == 0 &&
                  kdconf_get_keyval("/nonexistent/x.xml", "k") == nullptr &&
                  kdconf_err("%s: off\n", "t") == 0;
        done = true;
        holder.join();
        if (!ok) return 11;
        return fwide(stdout, 0) == 0 ? 0 : 12;
      },
      {10, 1, false});
  EXPECT_EQ(rc, 0) << "10: oriented before, 11: a call failed, 12: oriented after";
}

// With diagnostics on, a failed read's message waits for standard output,
// which another thread holds, but only after the file's lock is released:
// another process may write the file meanwhile.
TEST(DiagnosticsOn, NoLineIsWrittenWhileTheFileIsLocked) {
  StoreRoot root(kdtest::Diagnostics::on);
  root.add("a.xml", kDoc);
  kdtest::write_file(root.path("a.xml"), std::string(kDoc) + " ");  // no longer signed
  const std::string path = root.path("a.xml");
  int rc = kdtest::in_child(
      [&] {
        flockfile(stdout);
        std::atomic<bool> returned{false};
        std::thread reader([&] {
          char buf[32];
          kd_getcfg("a.xml", "log", "level", buf, sizeof buf);
          returned = true;
        });
        // The reader is blocked in its output (it cannot return) while
        // another process takes the file's exclusive lock.
        int took = -1;
        for (int i = 0; i < 400 && took != 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          took = kdtest::in_child([&] {
            int fd = open(path.c_str(), O_RDWR);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            return fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1;
          });
        }
        const bool still_blocked = !returned;
        funlockfile(stdout);
        reader.join();
        if (took != 0) return 20;
        return still_blocked ? 0 : 21;
      },
      {10, 1, true});
  EXPECT_EQ(rc, 0) << "20: the file stayed locked, 21: the reader never waited for stdout";
}

TEST(LogFunction, TakesEveryLineWhateverTheVariableSays) {
  for (const char *debug : {static_cast<const char *>(nullptr), "1"}) {
    SCOPED_TRACE(debug ? "KDCONF_DEBUG set" : "KDCONF_DEBUG unset");
    StoreRoot root;
    ScopedEnv debug_env("KDCONF_DEBUG", debug);
    root.add("a.xml", kDoc);
    kdtest::write_file(root.path("broken.xml"), "<config><log></config>\n");
    ASSERT_EQ(kd_signcfg(nullptr, "broken.xml"), 0);
    Received got;
    LogReset reset;
    kd_set_log(Received::fn, &got);
    StdoutCapture out;
    StdoutCapture err(2);
    char buf[32];
    EXPECT_EQ(kd_getcfg("a.xml", "log", "nosuch", buf, sizeof buf), -1);
    EXPECT_EQ(kd_getcfg("broken.xml", "log", "level", buf, sizeof buf), -1);
    EXPECT_GT(kdconf_err("%s: direct %d\n", "t", 7), 0);
    // The table-full message, printed whatever KDCONF_DEBUG says.
    for (int i = 0; i < 64; ++i)
      ASSERT_EQ(kd_prepare_setcfg(("f" + std::to_string(i)).c_str(), "g", "k", "v", 1), 0);
    EXPECT_EQ(kd_prepare_setcfg("one-more", "g", "k", "v", 1), -1);
    for (int i = 0; i < 64; ++i) kd_discard_setcfg(("f" + std::to_string(i)).c_str());
    EXPECT_EQ(out.take(), "");
    EXPECT_EQ(err.take(), "");
    EXPECT_TRUE(got.has("kd_getcfg_xml: xml_parse_keyword failed, key nosuch"));
    EXPECT_TRUE(got.has("t: direct 7"));
    EXPECT_TRUE(got.has("please do finalization first."));
    EXPECT_TRUE(got.has("parser error")) << "libxml2's messages go to the function too";
    for (const std::string &line : got.lines) {
      EXPECT_EQ(line.find('\n'), std::string::npos) << line;
      EXPECT_FALSE(line.empty());
    }
  }
}

TEST(LogFunction, NullRestoresStandardOutput) {
  StoreRoot root(kdtest::Diagnostics::on);
  Received got;
  kd_set_log(Received::fn, &got);
  kd_set_log(nullptr, nullptr);
  std::string out = kdtest::output_of([] { kdconf_err("%s: back\n", "t"); });
  EXPECT_EQ(out, "t: back\n");
  EXPECT_TRUE(got.lines.empty());
}

// A function's own library calls do not feed it lines (no recursion), and
// a listing's callback gets the lines made before it first.
TEST(LogFunction, CallsFromInsideTheFunctionAreDropped) {
  StoreRoot root;
  root.add("a.xml", kDoc);
  struct Ctx {
    int calls = 0;
  } ctx;
  LogReset reset;
  kd_set_log(
      [](void *c, const char *) {
        ++static_cast<Ctx *>(c)->calls;
        char buf[8];
        kd_getcfg("a.xml", "nosuch", "k", buf, sizeof buf);  // would report again
      },
      &ctx);
  char buf[8];
  EXPECT_EQ(kd_getcfg("a.xml", "log", "nosuch", buf, sizeof buf), -1);
  EXPECT_GE(ctx.calls, 1);
  EXPECT_LE(ctx.calls, 3);  // the call's own lines, none of the function's
}

// Setting and clearing the function while other threads report: once
// kd_set_log returns, the function it replaced never runs again.
TEST(LogFunction, ConcurrentSetsNeverCallAReplacedFunctionAgain) {
  struct Slot {
    std::atomic<bool> retired{false};
    std::atomic<int> late{0};
    std::atomic<int> calls{0};
  };
  static Slot slots[2];
  for (Slot &s : slots) {
    s.retired = false;
    s.late = 0;
    s.calls = 0;
  }
  auto fn = [](void *ctx, const char *) {
    Slot *s = static_cast<Slot *>(ctx);
    ++s->calls;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (s->retired) ++s->late;
  };
  LogReset reset;
  std::atomic<bool> stop{false};
  std::vector<std::thread> reporters;
  for (int t = 0; t < 4; ++t) {
    reporters.emplace_back([&] {
      while (!stop) kdconf_err("%s: busy\n", "t");
    });
  }
  for (int round = 0; round < 200; ++round) {
    Slot &now = slots[round % 2], &before = slots[(round + 1) % 2];
    now.retired = false;
    kd_set_log(fn, &now);
    before.retired = true;  // kd_set_log returned: `before` is done with
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  kd_set_log(nullptr, nullptr);
  slots[0].retired = slots[1].retired = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  for (std::thread &th : reporters) th.join();
  EXPECT_GT(slots[0].calls + slots[1].calls, 0);
  EXPECT_EQ(slots[0].late + slots[1].late, 0);
}

}  // namespace
