// Whole-file writes and edit scripts on one configuration file.
//
// Input: <document> NUL <script> (split at the last NUL).  Each input
// starts from an empty configuration root and
//  - writes the document with kd_writecfg: accepted, kd_readcfg and the
//    file hold exactly its bytes, signed, and a second write with
//    KD_WRITE_EXCL is refused (KD_EEXIST) without touching them; refused,
//    no file is left (a small document is written instead);
//  - runs the script: edits of a few steps each (kd_edit_set, _set_at,
//    _delete, _delete_at, _move_group with names and list positions taken
//    from the script), each committed.  After every commit the file checks
//    valid; a refused commit left its bytes as they were; an accepted one
//    shows every value set at a known position, byte for byte, both in
//    kd_getcfg_at and in the listing (kd_foreachcfg), and kd_readcfg gives
//    the bytes on disk;
//  - removes the file with kd_removecfg, after which it reads as missing
//    and a second removal fails with KD_ENOFILE.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "fuzz_support.h"
#include "kdconf.h"

namespace {

const char kCfgName[] = "dir/cfg.xml";
const char kFallback[] = "<config><g><k>v</k></g></config>";
// Documents and scripts past this size only make inputs slow.
constexpr size_t kMaxInput = 64 * 1024;
constexpr int kMaxCommits = 8;
std::string root, cfg_path;

// A key occurrence at known positions.
using Where = std::tuple<std::string, unsigned, std::string, unsigned>;
using Values = std::map<Where, std::string>;

bool concrete(unsigned nth) { return nth != KD_NTH_LAST && nth != KD_NTH_NEW; }

// The values set at known positions, forgotten for a group name once a
// step may shift the positions of its occurrences or of their keys.
void forget_group(Values &set, const std::string &group) {
  for (auto it = set.begin(); it != set.end();) {
    if (std::get<0>(it->first) == group)
      it = set.erase(it);
    else
      ++it;
  }
}

int collect(void *ctx, const char *group, unsigned group_nth, const char *key, unsigned key_nth,
            const char *value, size_t len) {
  if (!key) return 0;
  if (std::strlen(value) > len) kdfuzz::fail("a listed value is not followed by a zero byte");
  (*static_cast<Values *>(ctx))[Where(group, group_nth, key, key_nth)].assign(value, len);
  return 0;
}

void expect_signed(const char *after) {
  if (kd_check_signcfg(nullptr, kCfgName) != 1) kdfuzz::fail(after);
}

void expect_readcfg_is_disk(const char *after) {
  char *data = nullptr;
  size_t len = 0;
  if (kd_readcfg(kCfgName, &data, &len) != 0) {
    if (kd_last_error() != KD_EVALUE) kdfuzz::fail(after);
    return;
  }
  if (data[len] != 0 || std::string(data, len) != kdfuzz::read_file(cfg_path)) kdfuzz::fail(after);
  std::free(data);
}

// The document written whole and read back; false when it was refused.
bool write_whole(const std::string &doc) {
  if (kd_writecfg(kCfgName, doc.data(), doc.size(), 0) != 0) {
    if (access(cfg_path.c_str(), F_OK) == 0) kdfuzz::fail("a refused kd_writecfg left a file");
    return false;
  }
  if (kdfuzz::read_file(cfg_path) != doc) kdfuzz::fail("kd_writecfg wrote other bytes");
  expect_signed("file does not check after kd_writecfg");
  char *data = nullptr;
  size_t len = 0;
  if (kd_readcfg(kCfgName, &data, &len) == 0) {
    if (std::string(data, len) != doc || data[len] != 0)
      kdfuzz::fail("kd_readcfg differs from what kd_writecfg wrote");
    std::free(data);
  } else if (kd_last_error() != KD_EVALUE) {
    kdfuzz::fail("kd_readcfg failed after kd_writecfg");
  }
  if (kd_writecfg(kCfgName, kFallback, sizeof kFallback - 1, KD_WRITE_EXCL) == 0 ||
      kd_last_error() != KD_EEXIST)
    kdfuzz::fail("kd_writecfg with KD_WRITE_EXCL replaced a file");
  if (kdfuzz::read_file(cfg_path) != doc) kdfuzz::fail("a refused kd_writecfg changed the file");
  return true;
}

// One edit of a few steps from the script, committed and checked.
void run_edit(kdfuzz::Script &sc) {
  kd_edit *e = kd_edit_begin(kCfgName);
  if (!e) kdfuzz::fail("kd_edit_begin failed");
  Values set;
  const unsigned steps = 1 + sc.byte() % 6;
  for (unsigned i = 0; i < steps; ++i) {
    const unsigned op = sc.byte() % 5;
    const std::string group = sc.name();
    switch (op) {
      case 0:
      case 1: {
        const unsigned gn = op == 0 ? 1 : sc.position(KD_NTH_LAST, KD_NTH_NEW);
        const std::string key = sc.name();
        const unsigned kn = op == 0 ? 1 : sc.position(KD_NTH_LAST, KD_NTH_NEW);
        const std::string value = sc.text(24);
        const int rc = op == 0 ? kd_edit_set(e, group.c_str(), key.c_str(), value.data(),
                                             static_cast<unsigned>(value.size()))
                               : kd_edit_set_at(e, group.c_str(), gn, key.c_str(), kn, value.data(),
                                                static_cast<unsigned>(value.size()));
        if (rc != 0) break;
        if (concrete(gn) && concrete(kn))
          set[Where(group, gn, key, kn)] = value.substr(0, std::strlen(value.c_str()));
        else
          forget_group(set, group);  // which occurrence it set is not known here
        break;
      }
      case 2: {
        const std::string key = sc.name();
        if (kd_edit_delete(e, group.c_str(), sc.byte() % 3 == 0 ? nullptr : key.c_str()) == 0)
          forget_group(set, group);
        break;
      }
      case 3: {
        const unsigned gn = sc.position(KD_NTH_LAST, KD_NTH_NEW);
        const std::string key = sc.name();
        const unsigned kn = sc.position(KD_NTH_LAST, KD_NTH_NEW);
        if (kd_edit_delete_at(e, group.c_str(), gn, sc.byte() % 3 == 0 ? nullptr : key.c_str(),
                              kn) == 0)
          forget_group(set, group);
        break;
      }
      default: {
        const unsigned from = sc.position(KD_NTH_LAST, KD_NTH_NEW);
        const unsigned to = sc.position(KD_NTH_LAST, KD_NTH_NEW);
        if (kd_edit_move_group(e, group.c_str(), from, to) == 0) forget_group(set, group);
        break;
      }
    }
  }
  const std::string before = kdfuzz::read_file(cfg_path);
  const int rc = kd_edit_commit(e);
  kd_edit_free(e);
  expect_signed("file does not check after kd_edit_commit");
  if (rc != 0) {
    if (kdfuzz::read_file(cfg_path) != before) kdfuzz::fail("a refused commit changed the file");
    return;
  }
  expect_readcfg_is_disk("kd_readcfg differs from the file after a commit");
  for (const auto &s : set) {
    char *got = nullptr;
    size_t len = 0;
    const Where &w = s.first;
    if (kd_getcfg_at(kCfgName, std::get<0>(w).c_str(), std::get<1>(w), std::get<2>(w).c_str(),
                     std::get<3>(w), &got, &len) != 0) {
      if (kd_last_error() != KD_EVALUE) kdfuzz::fail("a value set does not read back");
      continue;
    }
    if (std::string(got, len) != s.second) kdfuzz::fail("a value set reads back otherwise");
    std::free(got);
  }
  Values listed;
  if (kd_foreachcfg(kCfgName, nullptr, collect, &listed) != 0) {
    if (kd_last_error() != KD_EVALUE) kdfuzz::fail("the listing failed after a commit");
    return;
  }
  for (const auto &s : set) {
    auto found = listed.find(s.first);
    if (found == listed.end() || found->second != s.second)
      kdfuzz::fail("the listing does not show a value set");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  root = kdfuzz::scratch_dir();
  setenv("KD_CFG_ROOT", root.c_str(), 1);
  int err = dup(STDERR_FILENO);
  if (err >= 0) kdfuzz::report_fd = err;
  cfg_path = root + "/" + kCfgName;
  kdfuzz::quiet_libxml2();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<std::string> f = kdfuzz::split_tail(data, size, 2);
  kdfuzz::clear_dir(root);

  if (!write_whole(f[0]) && !write_whole(kFallback)) kdfuzz::fail("the fallback was refused");

  kdfuzz::Script sc(f[1]);
  for (int i = 0; i < kMaxCommits && !sc.done(); ++i) run_edit(sc);

  if (kd_removecfg(kCfgName) != 0) kdfuzz::fail("kd_removecfg failed");
  if (access(cfg_path.c_str(), F_OK) == 0) kdfuzz::fail("kd_removecfg left the file");
  char *bytes = nullptr;
  size_t len = 0;
  if (kd_readcfg(kCfgName, &bytes, &len) == 0 || kd_last_error() != KD_ENOFILE)
    kdfuzz::fail("a removed file still reads");
  if (kd_removecfg(kCfgName) == 0 || kd_last_error() != KD_ENOFILE)
    kdfuzz::fail("a second kd_removecfg did not fail with KD_ENOFILE");
  if (kd_check_signcfg(nullptr, kCfgName) != 0) kdfuzz::fail("a removed file still checks");
  return 0;
}
