// Configuration roots for the store's robustness tests: a scratch root set
// as KD_CFG_ROOT, configuration files generated to a size, signed.
#ifndef KDCONF_TESTS_STORE_FIXTURE_H
#define KDCONF_TESTS_STORE_FIXTURE_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "kdconf.h"
#include "support/test_support.h"

namespace kdtest {

// A document of `groups` groups g0.. with `keys` keys k0.. each, every value
// `value_len` characters long.
inline std::string config_document(int groups, int keys, std::size_t value_len) {
  std::string doc = "<config>\n";
  for (int g = 0; g < groups; ++g) {
    doc += "  <g" + std::to_string(g) + ">\n";
    for (int k = 0; k < keys; ++k) {
      std::string v = "init-" + std::to_string(g) + "-" + std::to_string(k);
      if (v.size() < value_len) v.append(value_len - v.size(), 'x');
      doc += "    <k" + std::to_string(k) + ">" + v + "</k" + std::to_string(k) + ">\n";
    }
    doc += "  </g" + std::to_string(g) + ">\n";
  }
  return doc + "</config>\n";
}

class StoreRoot {
 public:
  StoreRoot() : env_("KD_CFG_ROOT", dir_.path().c_str()), quiet_("KDCONF_DEBUG", nullptr) {}
  const std::string &root() const { return dir_.path(); }
  std::string path(const std::string &cfg) const { return dir_ / cfg; }
  // Writes and signs a configuration file.
  void add(const std::string &cfg, const std::string &content) const {
    write_file(path(cfg), content);
    if (kd_signcfg(nullptr, cfg.c_str()) != 0) throw std::runtime_error("signing failed");
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
  ScopedEnv quiet_;
};

// Runs `body` in a child process and returns its exit status (-1 when it
// did not exit normally).
template <typename F>
int in_child(F &&body) {
  pid_t pid = fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = body();
    } catch (...) {
    }
    _exit(rc);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A child process holding a classic record lock of `type` on `path` until
// the object goes.
class HeldElsewhere {
 public:
  HeldElsewhere(const std::string &path, short type) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(release_) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release_[1]);
      int fd = open(path.c_str(), type == F_WRLCK ? O_RDWR : O_RDONLY);
      struct flock fl {};
      fl.l_type = type;
      fl.l_whence = SEEK_SET;
      char ok = (fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0) ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      char c;
      (void)!read(release_[0], &c, 1);
      _exit(0);
    }
    close(ready[1]);
    close(release_[0]);
    char ok = 'n';
    (void)!read(ready[0], &ok, 1);
    close(ready[0]);
    held_ = ok == 'y';
  }
  ~HeldElsewhere() {
    close(release_[1]);
    waitpid(pid_, nullptr, 0);
  }
  HeldElsewhere(const HeldElsewhere &) = delete;
  HeldElsewhere &operator=(const HeldElsewhere &) = delete;
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
  bool held_ = false;
};

}  // namespace kdtest

#endif  // KDCONF_TESTS_STORE_FIXTURE_H
