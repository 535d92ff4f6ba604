// Reads write nothing: no read call of the library and no read command of
// the tool opens a configuration file for writing.  Seen from inotify (no
// IN_MODIFY or IN_CLOSE_WRITE on any configuration file), and in an overlay
// mount above a read-only lower layer, where an open for writing would copy
// the file up into the upper layer.
#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kdconf.h"
#include "support/tool_run.h"

namespace {

namespace fs = std::filesystem;

// The configuration files below `root` (sig/ and prodspec/ left out), as
// names relative to it.
std::vector<std::string> config_names(const std::string &root) {
  std::vector<std::string> names;
  for (const auto &e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_regular_file() && e.path().extension() == ".xml" && rel.rfind("sig/", 0) != 0 &&
        rel.rfind("prodspec/", 0) != 0)
      names.push_back(rel);
  }
  return names;
}

int list_entry(void *, const char *, unsigned int, const char *, unsigned int, const char *,
               size_t) {
  return 0;
}

// Every read call of the library on `cfg`.
struct ReadCall {
  const char *what;
  std::function<int(const char *cfg)> call;  // 0 or more on success
};
const std::vector<ReadCall> &read_calls() {
  static const std::vector<ReadCall> calls = {
      {"kd_getcfg",
       [](const char *cfg) {
         char buf[64];
         return kd_getcfg(cfg, "no-such-group", "k", buf, sizeof buf) == -1 ? 0 : -1;
       }},
      {"kd_check_signcfg",
       [](const char *cfg) { return kd_check_signcfg(nullptr, cfg) == 1 ? 0 : -1; }},
      {"kd_check_signcfg_many",
       [](const char *cfg) {
         int result = 0;
         return kd_check_signcfg_many(nullptr, &cfg, 1, &result) == 1 ? 0 : -1;
       }},
      {"kd_readcfg",
       [](const char *cfg) {
         char *data = nullptr;
         size_t len = 0;
         int rc = kd_readcfg(cfg, &data, &len);
         std::free(data);
         return rc;
       }},
      {"kd_foreachcfg",
       [](const char *cfg) { return kd_foreachcfg(cfg, nullptr, list_entry, nullptr); }},
      {"kd_getcfg_at",
       [](const char *cfg) {
         char *value = nullptr;
         size_t len = 0;
         int rc = kd_getcfg_at(cfg, "no-such-group", 1, "k", 1, &value, &len);
         std::free(value);
         return rc == -1 ? 0 : -1;
       }},
  };
  return calls;
}

// The tool's read commands on `cfg` (and, for diff, `other`).
std::vector<std::vector<std::string>> read_commands(const std::string &cfg,
                                                    const std::string &other) {
  return {{"get", cfg, "no-such-group", "k"},
          {"show", cfg},
          {"check", cfg},
          {"diff", cfg, other},
          {"verify"},
          {"export"}};
}

class ReadsWriteNothing : public kdtest::ExampleRootTest {
 protected:
  kdtest::Outcome kd(std::vector<std::string> args) {
    args.insert(args.begin(), {"--root", root_});
    return kdtest::run_program(kdtest::tool_argv(args), kdtest::environment_without_root(), "",
                               tmp_.path());
  }
};

// Watches every configuration file of the root for what a write would raise.
class WriteWatch {
 public:
  explicit WriteWatch(const std::string &root) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const std::string &name : config_names(root)) {
      int wd = inotify_add_watch(fd_, (root + "/" + name).c_str(), IN_MODIFY | IN_CLOSE_WRITE);
      if (wd >= 0) names_.resize(static_cast<std::size_t>(wd) + 1), names_[wd] = name;
    }
  }
  ~WriteWatch() { close(fd_); }
  bool ready() const { return fd_ >= 0 && !names_.empty(); }
  // The events raised since the last call, as "NAME: EVENT" lines.
  std::string events() {
    std::string out;
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char *p = buf; p < buf + n;) {
        auto *e = reinterpret_cast<struct inotify_event *>(p);
        const std::string name =
            e->wd >= 0 && static_cast<std::size_t>(e->wd) < names_.size() ? names_[e->wd] : "?";
        if (e->mask & IN_MODIFY) out += name + ": IN_MODIFY\n";
        if (e->mask & IN_CLOSE_WRITE) out += name + ": IN_CLOSE_WRITE\n";
        p += sizeof(struct inotify_event) + e->len;
      }
    }
    return out;
  }

 private:
  int fd_;
  std::vector<std::string> names_;
};

TEST_F(ReadsWriteNothing, NoReadCallOrCommandOpensAConfigurationFileForWriting) {
  WriteWatch watch(root_);
  ASSERT_TRUE(watch.ready());
  kdtest::ScopedEnv env("KD_CFG_ROOT", root_.c_str());
  // With and without the cache of verified files, whose reads differ.
  for (const char *no_cache :
       {static_cast<const char *>("1"), static_cast<const char *>(nullptr)}) {
    kdtest::ScopedEnv cache("KDCONF_NO_CACHE", no_cache);
    for (const ReadCall &c : read_calls()) {
      for (int again = 0; again < 2; ++again) {
        SCOPED_TRACE(std::string(c.what) + (no_cache ? " without the cache" : " with the cache"));
        EXPECT_EQ(0, c.call("network/vlan.xml"));
        EXPECT_EQ("", watch.events());
      }
    }
  }
  for (const auto &args : read_commands("network/vlan.xml", "system.xml")) {
    SCOPED_TRACE(args[0]);
    kdtest::Outcome r = kd(args);
    EXPECT_NE(-1, r.status) << r.err;
    EXPECT_EQ("", watch.events());
  }
}

// A check that finds the signature left pending by an interrupted write
// completes it: it writes the signature, never the configuration file.
TEST_F(ReadsWriteNothing, CompletingAPendingSignatureWritesOnlyTheSignature) {
  WriteWatch watch(root_);
  ASSERT_TRUE(watch.ready());
  kdtest::ScopedEnv env("KD_CFG_ROOT", root_.c_str());
  const std::string sig = root_ + "/sig/network_vlan.xml.sig";
  for (const ReadCall &c : read_calls()) {
    SCOPED_TRACE(c.what);
    fs::rename(sig, sig + ".pending");
    {
      std::ofstream stale(sig, std::ios::binary);
      stale << "0123456789abcdef";
    }
    EXPECT_EQ(0, c.call("network/vlan.xml"));
    EXPECT_EQ("", watch.events());
    EXPECT_EQ(1, kd_check_signcfg(nullptr, "network/vlan.xml"));
    EXPECT_FALSE(fs::exists(sig + ".pending")) << "the pending signature was not completed";
  }
}

// The files, their signatures and their directories in a lower layer that
// the process cannot change; reads through the overlay above it.
TEST_F(ReadsWriteNothing, ReadsInAnOverlayLeaveTheUpperLayerEmpty) {
  const std::string lower = root_, upper = tmp_ / "upper", work = tmp_ / "work",
                    merged = tmp_ / "merged";
  for (const std::string &d : {upper, work, merged}) fs::create_directory(d);
  const std::string other = "system.xml";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 77: the kernel gives no mount namespace or no overlay here.
    if (unshare(CLONE_NEWNS) != 0) _exit(77);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0) _exit(77);
    setenv("KD_CFG_ROOT", merged.c_str(), 1);
    int failed = 0;
    for (const std::string &name : config_names(merged)) {
      for (const ReadCall &c : read_calls())
        if (c.call(name.c_str()) != 0) failed |= 1;
    }
    for (const auto &args : read_commands("network/vlan.xml", other)) {
      std::vector<std::string> argv = {"--root", merged};
      argv.insert(argv.end(), args.begin(), args.end());
      kdtest::Outcome r = kdtest::run_program(kdtest::tool_argv(argv),
                                              kdtest::environment_without_root(), "", tmp_.path());
      if (r.status == -1) failed |= 2;
    }
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no overlay mount in a mount namespace here";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "a read failed in the overlay (1: a call, 2: a command)";
  std::vector<std::string> copied;
  for (const auto &e : fs::recursive_directory_iterator(upper)) copied.push_back(e.path().string());
  EXPECT_EQ(std::vector<std::string>{}, copied) << "reads copied files into the upper layer";
}

}  // namespace
