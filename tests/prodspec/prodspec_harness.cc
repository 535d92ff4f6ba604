#include "prodspec/prodspec_harness.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "support/child.h"
#include "support/test_support.h"

namespace kdtest {

namespace {

constexpr int kSkipStatus = 77;
int g_send_fd = -1;  // the child's end of the pipe

bool write_all(int fd, const void *data, std::size_t len) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Frames: a 32-bit length, then the bytes.
std::vector<std::string> unframe(const std::string &data, bool &complete) {
  std::vector<std::string> fields;
  std::size_t pos = 0;
  complete = true;
  while (pos < data.size()) {
    std::uint32_t len;
    if (data.size() - pos < sizeof len) {
      complete = false;
      break;
    }
    std::memcpy(&len, data.data() + pos, sizeof len);
    pos += sizeof len;
    if (data.size() - pos < len) {
      complete = false;
      break;
    }
    fields.push_back(data.substr(pos, len));
    pos += len;
  }
  return fields;
}

bool write_text(const char *path, const std::string &text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write_all(fd, text.data(), text.size());
  ::close(fd);
  return ok;
}

std::string errno_text(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string take(char *s) {
  if (!s) return "<null>";
  std::string out(s);
  std::free(s);
  return out;
}

std::vector<Observed> observe(const std::vector<Probe> &probes) {
  ScopedEnv debug("KDCONF_DEBUG", "");
  std::vector<Observed> got;
  for (const Probe &p : probes) {
    StdoutCapture capture;
    std::string value = p.run();
    got.push_back({value, capture.take()});
  }
  return got;
}

void expect_observed(const std::vector<Probe> &probes, const std::vector<Observed> &got) {
  ASSERT_EQ(got.size(), probes.size());
  for (std::size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(got[i].value, probes[i].want) << probes[i].what;
    EXPECT_EQ(got[i].output, probes[i].want_output) << probes[i].what;
  }
}

void send(const std::string &field) {
  std::uint32_t len = static_cast<std::uint32_t>(field.size());
  if (!write_all(g_send_fd, &len, sizeof len) || !write_all(g_send_fd, field.data(), field.size()))
    ::_exit(4);
}

void skip_child(const std::string &reason) {
  send(reason);
  ::_exit(kSkipStatus);
}

ChildRun in_child(const std::function<void()> &body) {
  ChildRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.error = errno_text("pipe2");
    return run;
  }
  std::string data;
  const int status = fork_and_wait(
      [&] {
        ::close(fds[0]);
        g_send_fd = fds[1];
        int code = 0;
        try {
          body();
        } catch (const std::exception &e) {
          send(std::string("exception in child: ") + e.what());
          code = 3;
        } catch (...) {
          send("unknown exception in child");
          code = 3;
        }
#if defined(__SANITIZE_ADDRESS__)
        // The child's exit skips the leak check at exit, so it runs here
        // (where the child can still see its own /proc).
        if (code == 0 && ::access("/proc/self/maps", R_OK) == 0 &&
            __lsan_do_recoverable_leak_check() != 0) {
          send("memory leaked in the child");
          code = 5;
        }
#endif
        std::fflush(stdout);
        return code;
      },
      [&] {
        ::close(fds[1]);
        fds[1] = -1;
        data = read_all(fds[0]);
      });
  if (status < 0) run.error = errno_text("fork");
  if (fds[1] >= 0) ::close(fds[1]);
  ::close(fds[0]);
  if (status < 0) return run;
  bool complete = false;
  run.fields = unframe(data, complete);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kSkipStatus && !run.fields.empty()) {
    run.skipped = run.fields.back();
    run.fields.pop_back();
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && complete) {
    run.exited_ok = true;
  } else if (WIFSIGNALED(status)) {
    run.error = "child killed by signal " + std::to_string(WTERMSIG(status));
  } else {
    run.error = "child exited with status " + std::to_string(WEXITSTATUS(status));
    if (!run.fields.empty()) run.error += ": " + run.fields.back();
  }
  return run;
}

std::string install_document(const std::string &base, const std::string &xml) {
  static int serial = 0;
  std::string root = base + "/root" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
  make_dirs(root + "/prodspec");
  write_file(root + "/prodspec/prodspec.xml", xml);
  ::setenv("KD_CFG_ROOT", root.c_str(), 1);
  return root;
}

void send_observed(const std::vector<Probe> &probes) {
  for (const Observed &o : observe(probes)) {
    send(o.value);
    send(o.output);
  }
}

void check_in_child(const std::function<void()> &setup, const std::vector<Probe> &probes) {
  ChildRun run = in_child([&] {
    setup();
    send_observed(probes);
  });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  ASSERT_TRUE(run.exited_ok) << run.error;
  ASSERT_EQ(run.fields.size(), 2 * probes.size());
  std::vector<Observed> got;
  for (std::size_t i = 0; i < run.fields.size(); i += 2)
    got.push_back({run.fields[i], run.fields[i + 1]});
  expect_observed(probes, got);
}

void check_in_child(const std::string &xml, const std::vector<Probe> &probes) {
  TempDir tmp;
  check_in_child([&] { install_document(tmp.path(), xml); }, probes);
}

std::string enter_private_mounts() {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  int flags = CLONE_NEWNS | (uid != 0 ? CLONE_NEWUSER : 0);
  if (::unshare(flags) != 0) return errno_text("unshare");
  if (uid != 0) {
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return errno_text("user namespace id maps");
  }
  // Nothing mounted from here on may reach the machine's own mount table.
  // (Source and type are ignored for a propagation change; "none" rather
  // than null keeps memory checkers from reading through a null pointer.)
  if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
    return errno_text("making mounts private");
  return {};
}

}  // namespace kdtest
