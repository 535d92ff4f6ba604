// libxml2's own error output: held back from standard error unless
// KDCONF_DEBUG is set, and the calling thread's error handlers left to the
// host program.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "foundation/owners.h"
#include "kdconf.h"
#include "support/test_support.h"

using kdtest::ScopedEnv;
using kdtest::TempDir;

namespace {

// Captures descriptor 2 (where libxml2's default handler writes) for a
// scope.
class StderrCapture {
 public:
  // Output still buffered for the real descriptor is flushed first, or it would land in the file.
  // Descriptor 2 then refers to the file on its own, so fd can be closed at once.
  explicit StderrCapture(const std::string &file) : file_(file) {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  // Puts descriptor 2 back even when a failed ASSERT leaves the test before take() is called.
  ~StderrCapture() { take(); }
  std::string take() {
    // A saved_ of -1 means the descriptor is already restored, so a second take(), such as the
    // destructor's, returns an empty string and closes nothing twice.
    if (saved_ < 0) return {};
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    return kdtest::read_file(file_);
  }

 private:
  std::string file_;
  int saved_ = -1;
};

int g_host_generic_calls = 0;
int g_host_structured_calls = 0;
// Only the addresses matter: they serve as distinct context pointers that the test can recognise
// afterwards.
int g_generic_tag, g_structured_tag;
void host_generic(void *, const char *, ...) { ++g_host_generic_calls; }
void host_structured(void *, xmlErrorPtr) { ++g_host_structured_calls; }

class LibxmlOutput : public ::testing::Test {
 protected:
  TempDir dir_;
  // Built from dir_, which therefore has to be declared before it; the same holds for cfg_root_.
  std::string broken_ = dir_ / "broken.xml";
  std::string cfg_root_ = dir_ / "root";

  void SetUp() override {
    kdtest::write_file(broken_, "<r><a>secret line</b></r>\n");
    kdtest::make_dirs(cfg_root_);
    kdtest::write_file(cfg_root_ + "/broken.xml", "<r><g><k>secret</k></g>\n");
    kdtest::write_file(cfg_root_ + "/good.xml", "<r><g><k>v</k></g></r>\n");
    ScopedEnv root("KD_CFG_ROOT", cfg_root_.c_str());
    // Signing succeeds even for content that does not parse. With a matching signature in place,
    // the later failures on broken.xml come from its XML and not from a stale signature.
    ASSERT_EQ(kd_signcfg(nullptr, "broken.xml"), 0);
    ASSERT_EQ(kd_signcfg(nullptr, "good.xml"), 0);
  }

  // Every entry point that hands bad input to the parser or to XPath.
  void call_library() {
    // The setting made in SetUp ended with that function's scope, so the root is set again here.
    ScopedEnv root("KD_CFG_ROOT", cfg_root_.c_str());
    EXPECT_EQ(xml_get_doc(broken_.c_str()), nullptr);
    EXPECT_EQ(kdconf_get_keyval(broken_.c_str(), "a"), nullptr);
    EXPECT_EQ(kdconf_set_keyval(broken_.c_str(), "a", "x", 1), -1);
    char buf[16];
    EXPECT_EQ(kd_getcfg("broken.xml", "g", "k", buf, sizeof buf), -1);
    EXPECT_EQ(kd_setcfg("broken.xml", "g", "k", "x", 1), -1);
    // Preparing the edit succeeds although the file is malformed; the failure shows up only when
    // the edit is finalized.
    ASSERT_EQ(kd_prepare_setcfg("broken.xml", "g", "k", "x", 1), 0);
    EXPECT_EQ(kd_finalize_setcfg("broken.xml"), -1);
    // An XPath expression that does not compile.
    std::string good = cfg_root_ + "/good.xml";
    kdconf::XmlDoc doc(xml_get_doc(good.c_str()));
    ASSERT_TRUE(doc);
    EXPECT_EQ(xml_get_nodeset(doc.get(), BAD_CAST "//g[["), nullptr);
  }
};

TEST_F(LibxmlOutput, NothingReachesStandardErrorWithoutDebug) {
  ScopedEnv debug("KDCONF_DEBUG", nullptr);
  StderrCapture err(dir_ / "stderr");
  call_library();
  EXPECT_EQ(err.take(), "");
}

TEST_F(LibxmlOutput, DebugSendsLibxmlMessagesToStandardError) {
  ScopedEnv debug("KDCONF_DEBUG", "");
  std::string out;
  {
    // The library's own diagnostics go to standard output and are held apart from libxml2's
    // messages. Both captures end with this block, so a failing expectation below prints normally.
    kdtest::StdoutCapture quiet_diagnostics;
    StderrCapture err(dir_ / "stderr");
    call_library();
    out = err.take();
  }
  EXPECT_NE(out.find("parser error"), std::string::npos) << out;
  EXPECT_NE(out.find("XPath error"), std::string::npos) << out;
}

TEST_F(LibxmlOutput, HostHandlersAreRestoredAndNeverCalled) {
  // The cast gives both list elements the type const char *; a bare nullptr beside "1" would leave
  // the list's type undeducible.
  for (const char *debug_value : {static_cast<const char *>(nullptr), "1"}) {
    SCOPED_TRACE(debug_value ? "debug" : "quiet");
    ScopedEnv debug("KDCONF_DEBUG", debug_value);
    kdtest::StdoutCapture quiet_diagnostics;
    StderrCapture err(dir_ / "stderr");
    // These handlers outlive the test, so the previous ones are kept and put back at the end of
    // each pass.
    xmlGenericErrorFunc old_generic = xmlGenericError;
    void *old_generic_context = xmlGenericErrorContext;
    xmlStructuredErrorFunc old_structured = xmlStructuredError;
    void *old_structured_context = xmlStructuredErrorContext;
    xmlSetGenericErrorFunc(&g_generic_tag, host_generic);
    xmlSetStructuredErrorFunc(&g_structured_tag, host_structured);
    g_host_generic_calls = g_host_structured_calls = 0;

    call_library();
    EXPECT_EQ(g_host_generic_calls, 0);
    EXPECT_EQ(g_host_structured_calls, 0);
    EXPECT_EQ(xmlGenericError, host_generic);
    EXPECT_EQ(xmlGenericErrorContext, &g_generic_tag);
    EXPECT_EQ(xmlStructuredError, host_structured);
    EXPECT_EQ(xmlStructuredErrorContext, &g_structured_tag);
    // The host's own parse still reaches its handler.
    EXPECT_EQ(xmlReadMemory("<r>", 3, "host.xml", nullptr, 0), nullptr);
    // Only the structured counter is checked, because libxml2 prefers a structured handler over
    // the generic one when both are set.
    EXPECT_GT(g_host_structured_calls, 0);

    xmlSetGenericErrorFunc(old_generic_context, old_generic);
    xmlSetStructuredErrorFunc(old_structured_context, old_structured);
  }
}

}  // namespace
