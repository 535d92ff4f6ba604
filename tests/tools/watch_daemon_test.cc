// The example daemon of examples/ (watch_daemon.c), run as a process next to
// writers: the events it prints for a write, a forged file and a removal,
// and its end on SIGTERM.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "kdconf.h"
#include "support/store_root.h"
#include "support/tool_run.h"

namespace {

class WatchDaemonTest : public kdtest::ExampleRootTest {
 protected:
  // The next line the daemon prints, "" once 20 s passed (a bound that
  // only keeps a failing test from hanging) or its output ended.
  std::string line() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      end - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return "";
      struct pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[512];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  static std::string hex(const std::string &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
      h += digits[c >> 4];
      h += digits[c & 15];
    }
    return h;
  }

  int out_ = -1;
  std::string buf_;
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
  out_ = fds[0];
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
  close(out_);
}

}  // namespace
