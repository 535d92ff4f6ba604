// The example daemon of examples/ (watch_daemon.c), run as a process next to
// writers: the events it prints for a write, a forged file and a removal,
// and its end on SIGTERM.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "kdconf.h"
#include "support/store_root.h"
#include "support/tool_run.h"

namespace {

class WatchDaemonTest : public kdtest::ExampleRootTest {
 protected:
  static std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
      h += digits[c >> 4];
      h += digits[c & 15];
    }
    return h;
  }
};

TEST_F(WatchDaemonTest, PrintsEachEventAndEndsOnSigterm) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  kdtest::write_file(tmp_ / "stdin", "");
  std::vector<std::string> argv = kdtest::launcher();
  argv.push_back(KDCONF_WATCH_DAEMON);
  pid_t pid = kdtest::spawn(argv, kdtest::environment_without_root({"KD_CFG_ROOT=" + root_}),
                            tmp_ / "stdin", fds[1], "", tmp_ / "daemon.err");
  close(fds[1]);
  kdtest::LineReader out(fds[0]);
  auto line = [&out] { return out.line(20); };
  ASSERT_GT(pid, 0);
  ASSERT_EQ(line(), "ready") << kdtest::read_file(tmp_ / "daemon.err");

  kdtest::ScopedEnv root("KD_CFG_ROOT", root_.c_str());
  ASSERT_EQ(kd_setcfg("system.xml", "system", "hostname", "gw-2", 4), 0);
  EXPECT_EQ(line(),
            "changed system.xml " + hex(kdtest::digest_of(kdtest::read_file(cfg("system.xml")))));
  kdtest::write_file(cfg("services/ntp.xml"), "<ntp/>\n");
  EXPECT_EQ(line(), "mismatch services/ntp.xml " + hex(kdtest::digest_of("<ntp/>\n")));
  ASSERT_EQ(kd_removecfg("network/vlan.xml"), 0);
  EXPECT_EQ(line(), "removed network/vlan.xml");

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, 0), pid);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
  EXPECT_EQ(line(), "");
  close(fds[0]);
}

}  // namespace
