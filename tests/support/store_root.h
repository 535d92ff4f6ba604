// Scratch configuration roots for the tests of the library: a fresh
// directory named by KD_CFG_ROOT, configuration files written and signed in
// it, and the documents and digests the tests compare with.
#ifndef KDCONF_TESTS_SUPPORT_STORE_ROOT_H
#define KDCONF_TESTS_SUPPORT_STORE_ROOT_H

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "kdconf.h"
#include "sign/signature.h"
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

// The signature of `bytes`, as a signature file holds it.
inline std::string digest_of(const std::string &bytes) {
  kdconf::Digest d;
  kdconf::digest_bytes(bytes.data(), bytes.size(), d);
  return std::string(reinterpret_cast<const char *>(d), kdconf::kDigestSize);
}

// Whether the library prints its diagnostics (KDCONF_DEBUG) while a root is
// set: off for the robustness tests, on for the functional tests, which
// compare what is printed.
enum class Diagnostics { off, on };

// A scratch configuration root, KD_CFG_ROOT for the object's life.
class StoreRoot {
 public:
  explicit StoreRoot(Diagnostics diagnostics = Diagnostics::off)
      : env_("KD_CFG_ROOT", dir_.path().c_str()),
        debug_("KDCONF_DEBUG", diagnostics == Diagnostics::on ? "1" : nullptr) {}
  const std::string &root() const { return dir_.path(); }
  std::string path(const std::string &cfg) const { return dir_ / cfg; }
  // Signature file of a name without '/'.
  std::string sig(const std::string &cfg) const { return dir_ / ("sig/" + cfg + ".sig"); }
  // Writes and signs a configuration file.
  void add(const std::string &cfg, const std::string &content) const {
    write_file(path(cfg), content);
    if (kd_signcfg(nullptr, cfg.c_str()) != 0) throw std::runtime_error("signing failed");
  }

 private:
  TempDir dir_;
  ScopedEnv env_;
  ScopedEnv debug_;
};

// The fixture of the functional tests: a StoreRoot with diagnostics on.
class StoreTest : public ::testing::Test, public StoreRoot {
 protected:
  StoreTest() : StoreRoot(Diagnostics::on) {}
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

#endif  // KDCONF_TESTS_SUPPORT_STORE_ROOT_H
