// Configuration roots for the store's robustness tests: a scratch root set
// as KD_CFG_ROOT, configuration files generated to a size, signed.
#ifndef KDCONF_TESTS_STORE_FIXTURE_H
#define KDCONF_TESTS_STORE_FIXTURE_H

#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace kdtest

#endif  // KDCONF_TESTS_STORE_FIXTURE_H
