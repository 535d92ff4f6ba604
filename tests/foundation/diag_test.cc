// Diagnostics (kdconf_err), the configuration root and bounded path forming.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/diagnostics.h"
#include "foundation/paths.h"
#include "kdconf.h"
#include "support/test_support.h"

using kdtest::ScopedEnv;
using kdtest::StdoutCapture;

namespace {

// What one kdconf_err call returned, next to what it printed, so that a test can check the two
// against each other.
struct Emitted {
  int result;
  std::string output;
};

// Runs kdconf_err("%s", text) with standard output captured.
Emitted emit_text(const std::string &text) {
  // The capture has to exist before the call and be taken after it. Passing the text as an
  // argument of "%s" keeps any percent sign in it from being read as a format.
  StdoutCapture cap;
  int r = kdconf_err("%s", text.c_str());
  return {r, cap.take()};
}

// Only whether the variable is set counts, not its value: "", "0" and "no" switch the output on
// just as "1" does. Unset, the call prints nothing and returns 0.
TEST(KdconfErr, PresenceOfDebugVariableDecides) {
  struct Case {
    const char *value;  // null: unset
    bool on;
  } cases[] = {{nullptr, false}, {"", true}, {"0", true}, {"1", true}, {"no", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv debug("KDCONF_DEBUG", c.value);
    StdoutCapture cap;
    int r = kdconf_err("%s: value %d, name %s\n", "label", 42, "x.xml");
    std::string out = cap.take();
    if (c.on) {
      EXPECT_EQ(out, "label: value 42, name x.xml\n");
      // The result is the number of characters printed, line feed included: 28 for this message.
      EXPECT_EQ(r, static_cast<int>(out.size()));
    } else {
      EXPECT_EQ(out, "");
      EXPECT_EQ(r, 0);
    }
  }
}

TEST(KdconfErr, NothingIsAddedToTheMessage) {
  ScopedEnv debug("KDCONF_DEBUG", "");
  Emitted e = emit_text("no newline here");
  EXPECT_EQ(e.output, "no newline here");
  EXPECT_EQ(e.result, 15);
  // An empty message returns 0 with diagnostics on, the same value as with them off, so 0 alone
  // does not tell the two apart.
  e = emit_text("");
  EXPECT_EQ(e.output, "");
  EXPECT_EQ(e.result, 0);
}

TEST(KdconfErr, VariableIsReadAtEveryCall) {
  // One capture spans the three blocks, while each block sets the variable anew. A value
  // remembered from the first call would let "t: second" through.
  StdoutCapture cap;
  {
    ScopedEnv debug("KDCONF_DEBUG", "");
    EXPECT_EQ(kdconf_err("%s: first\n", "t"), 9);
  }
  {
    ScopedEnv debug("KDCONF_DEBUG", nullptr);
    EXPECT_EQ(kdconf_err("%s: second\n", "t"), 0);
  }
  {
    ScopedEnv debug("KDCONF_DEBUG", "1");
    EXPECT_EQ(kdconf_err("%s: third\n", "t"), 9);
  }
  EXPECT_EQ(cap.take(), "t: first\nt: third\n");
}

TEST(KdconfErr, MessageOf127CharactersIsWrittenWhole) {
  ScopedEnv debug("KDCONF_DEBUG", "");
  // Both messages are exactly 127 characters long, the longest that is not cut; the line feed
  // counts as one of them.
  std::string with_nl = std::string(126, 'a') + "\n";
  std::string without_nl(127, 'b');
  for (const std::string &msg : {with_nl, without_nl}) {
    Emitted e = emit_text(msg);
    EXPECT_EQ(e.output, msg);
    EXPECT_EQ(e.result, 127);
  }
}

TEST(KdconfErr, LongerMessageIsCutTo127CharactersKeepingItsLineFeed) {
  ScopedEnv debug("KDCONF_DEBUG", "");
  std::string body;
  // The running alphabet makes a cut at the wrong place show, which a single repeated letter would
  // hide.
  for (int i = 0; i < 300; ++i) body += static_cast<char>('a' + i % 26);
  // 128 is the first length over the limit. With a line feed at the end, that message loses just
  // one character, the last before the line feed.
  for (std::size_t len : {128u, 129u, 200u, 300u}) {
    SCOPED_TRACE(len);
    // Ending with a line feed: 126 characters of the message, then '\n'.
    Emitted e = emit_text(body.substr(0, len - 1) + "\n");
    EXPECT_EQ(e.output, body.substr(0, 126) + "\n");
    EXPECT_EQ(e.result, 127);
    // Not ending with one: the first 127 characters, nothing added.
    e = emit_text(body.substr(0, len));
    EXPECT_EQ(e.output, body.substr(0, 127));
    EXPECT_EQ(e.result, 127);
  }
}

TEST(KdconfErr, CutMessageFormedFromSeveralArguments) {
  // The line feed comes from the format, the length from an argument: the
  // cut must look at the formatted message, not at one argument.
  ScopedEnv debug("KDCONF_DEBUG", "");
  std::string path = "/" + std::string(150, 'p');
  StdoutCapture cap;
  // The text before the path takes 36 characters, the path 151 and the line feed 1, which makes
  // 188. The cut keeps the first 90 characters of the path and puts the line feed after them.
  int r = kdconf_err("%s: access failed, docname %s\n", "xml_get_doc", path.c_str());
  std::string out = cap.take();
  std::string whole = "xml_get_doc: access failed, docname " + path + "\n";
  EXPECT_EQ(r, 127);
  EXPECT_EQ(out, whole.substr(0, 126) + "\n");
}

TEST(KdconfErr, ConcurrentCallsWriteWholeLines) {
  ScopedEnv debug("KDCONF_DEBUG", "");
  constexpr int kThreads = 8, kPerThread = 200;
  StdoutCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread writes its own letter, so a line mixed from two threads can be recognised.
      std::string text(60, static_cast<char>('A' + t));
      for (int i = 0; i < kPerThread; ++i) kdconf_err("%s: %s\n", "thread", text.c_str());
    });
  }
  // The threads must be finished before the capture is taken, or late lines would be missing from
  // the count.
  for (std::thread &th : threads) th.join();
  std::vector<std::string> lines = kdtest::lines_of(cap.take());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const std::string &line : lines) {
    // 8 characters of "thread: ", 60 letters and the line feed, which lines_of keeps, make 69.
    ASSERT_EQ(line.size(), 69u) << line;
    EXPECT_EQ(line.substr(0, 8), "thread: ");
    // From index 8 on, the first character that differs from the thread's letter must be the line
    // feed at index 68.
    EXPECT_EQ(line.find_first_not_of(line[8], 8), 68u) << line;
  }
}

// The value is joined as it stands: "/tmp/c/" gives a double slash, and an empty value gives
// "/a.xml" instead of falling back to /kd_cfg, which is used only when the variable is unset.
TEST(ConfigRoot, EnvironmentReadAtEveryUseAndUsedUnchanged) {
  struct Case {
    const char *env;  // null: unset
    const char *root;
    const char *path;  // "%s/%s" with the name
    const char *name;
  } cases[] = {
      {nullptr, "/kd_cfg", "/kd_cfg/network/vlan.xml", "network/vlan.xml"},
      {"/tmp/c/", "/tmp/c/", "/tmp/c//a.xml", "a.xml"},
      {"", "", "/a.xml", "a.xml"},
      {"rel/dir", "rel/dir", "rel/dir/a.xml", "a.xml"},
      {"/other", "/other", "/other/a.xml", "a.xml"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    ScopedEnv root("KD_CFG_ROOT", c.env);
    EXPECT_STREQ(kdconf::config_root(), c.root);
    // A null argument means the same as none, so the environment decides; a given root, as in the
    // next check, overrides it.
    EXPECT_STREQ(kdconf::config_root(nullptr), c.root);
    EXPECT_STREQ(kdconf::config_root("/explicit"), "/explicit");
    char buf[128];
    ASSERT_TRUE(kdconf::format_bounded(buf, sizeof buf, "%s/%s", kdconf::config_root(), c.name));
    EXPECT_STREQ(buf, c.path);
  }
}

TEST(FormatBounded, FitsOrLeavesBufferEmpty) {
  char buf[128];
  // 127 characters and the terminating null fill the 128-byte buffer exactly.
  std::string fits(127, 'x');
  ASSERT_TRUE(kdconf::format_bounded(buf, sizeof buf, "%s", fits.c_str()));
  EXPECT_EQ(std::string(buf), fits);

  // Filled with a visible letter first, so that the zeros checked below can only come from the
  // failing call. Every byte must be cleared, not just the first.
  std::memset(buf, 'z', sizeof buf);
  std::string too_long = fits + "y";
  EXPECT_FALSE(kdconf::format_bounded(buf, sizeof buf, "%s", too_long.c_str()));
  for (char ch : buf) ASSERT_EQ(ch, '\0');

  // Just over the limit through the joining slash alone.
  std::string root(64, 'r'), name(63, 'n');
  // 64 + 1 + 63 is 128 characters, one too many. Skipping the first character of the name brings
  // it to 127, which fits.
  EXPECT_FALSE(kdconf::format_bounded(buf, sizeof buf, "%s/%s", root.c_str(), name.c_str()));
  EXPECT_TRUE(kdconf::format_bounded(buf, sizeof buf, "%s/%s", root.c_str(), name.c_str() + 1));
  EXPECT_EQ(std::strlen(buf), 127u);
}

// A component counts only when it is exactly two dots between slashes or the ends of the name, so
// "..a", "a.." and "..." pass. Doubled slashes and a leading slash do not hide one.
TEST(HasParentComponent, OnlyWholeDotDotComponentsCount) {
  struct Case {
    const char *name;
    bool parent;
  } cases[] = {
      {"..", true},        {"../a.xml", true},       {"a/../b", true},
      {"a/..", true},      {"a.xml", false},         {"..a", false},
      {"a..", false},      {"a/..b/c", false},       {"./a", false},
      {"", false},         {"a//..//b", true},       {"...", false},
      {"/abs/../x", true}, {"sub/dir/x.xml", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(kdconf::has_parent_component(c.name), c.parent) << c.name;
  }
}

}  // namespace

namespace {

TEST(DiagnosticHold, KeepsMessagesUntilEmittedAndDropsTheRest) {
  ScopedEnv debug("KDCONF_DEBUG", "1");
  StdoutCapture cap;
  {
    kdconf::DiagnosticHold outer;
    kdconf_err("%s: one\n", "a");
    {
      kdconf::DiagnosticHold inner;
      kdconf_err("%s: two\n", "b");
      inner.emit();  // into the outer hold
      // After its emit() the inner hold keeps nothing more, so this message goes to the outer hold
      // and is not lost when the inner one ends.
      kdconf_err("%s: three\n", "c");
    }
    {
      // Ends without emit(), so its message is discarded and does not reach the outer hold.
      kdconf::DiagnosticHold dropped;
      kdconf_err("%s: never\n", "x");
    }
    // stop() ends the holding but keeps what is already held. That is why "d: direct" comes out
    // before "a: one", although it was issued later.
    outer.stop();
    kdconf_err("%s: direct\n", "d");
    outer.emit();
    outer.emit();  // a second emit prints nothing more
    kdconf_err("%s: after\n", "e");
  }
  EXPECT_EQ(cap.take(), "d: direct\na: one\nb: two\nc: three\ne: after\n");

  // Held messages stay per thread: another thread's print is not held.
  StdoutCapture other;
  {
    kdconf::DiagnosticHold hold;
    // The thread is joined while the hold still exists. Since the hold is never emitted, a message
    // caught by it would be missing from the output.
    std::thread([] { kdconf_err("%s: elsewhere\n", "t"); }).join();
  }
  EXPECT_EQ(other.take(), "t: elsewhere\n");
}

}  // namespace
