// A scratch configuration root for the store's functional tests:
// KD_CFG_ROOT names it, diagnostics are on, files are written and signed,
// and what an operation prints is captured.
#ifndef KDCONF_TESTS_STORE_TEST_SUPPORT_H
#define KDCONF_TESTS_STORE_TEST_SUPPORT_H

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "kdconf.h"
#include "sign/signature.h"
#include "support/test_support.h"

namespace kdtest {

template <typename F>
std::string output_of(F &&body) {
  StdoutCapture capture;
  body();
  return capture.take();
}

inline std::string digest_of(const std::string &bytes) {
  kdconf::Digest d;
  kdconf::digest_bytes(bytes.data(), bytes.size(), d);
  return std::string(reinterpret_cast<const char *>(d), kdconf::kDigestSize);
}

// The names in a directory, "." and ".." left out.
inline std::set<std::string> entries(const std::string &dir) {
  std::set<std::string> out;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.insert(n);
    }
    closedir(d);
  }
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : root_env_("KD_CFG_ROOT", dir_.path().c_str()), debug_("KDCONF_DEBUG", "1") {}

  const std::string &root() const { return dir_.path(); }
  std::string path(const std::string &cfg) const { return dir_ / cfg; }
  // Signature file of a name without '/'.
  std::string sig(const std::string &cfg) const { return dir_ / ("sig/" + cfg + ".sig"); }

  void add(const std::string &cfg, const std::string &content) const {
    write_file(path(cfg), content);
    if (kd_signcfg(nullptr, cfg.c_str()) != 0) throw std::runtime_error("signing failed");
  }

  TempDir dir_;
  ScopedEnv root_env_;
  ScopedEnv debug_;
};

// The root "." inside a scratch directory made the working directory, so
// that the longest accepted name (118 characters) fits the 128-byte path.
class ShortRoot {
 public:
  ShortRoot() : env_("KD_CFG_ROOT", ".") {
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd) || chdir(dir_.path().c_str()) != 0)
      throw std::runtime_error("chdir failed");
    old_cwd_ = cwd;
  }
  ~ShortRoot() {
    if (chdir(old_cwd_.c_str()) != 0) std::abort();
  }
  ShortRoot(const ShortRoot &) = delete;
  ShortRoot &operator=(const ShortRoot &) = delete;
  std::string path(const std::string &cfg) const { return dir_ / cfg; }

 private:
  TempDir dir_;
  ScopedEnv env_;
  std::string old_cwd_;
};

}  // namespace kdtest

#endif  // KDCONF_TESTS_STORE_TEST_SUPPORT_H
