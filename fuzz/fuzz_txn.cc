// Transactions over three configuration files.
//
// Input: <document 0> NUL <document 1> NUL <document 2> NUL <script>
// (split at the last three NULs).  Each input starts from an empty
// configuration root; the script first says which files exist (written
// from a document with kd_writecfg), then records up to eight changes in
// one transaction: whole documents written (kd_txn_writecfg, with or
// without KD_WRITE_EXCL), files removed, edits setting keys
// (kd_txn_add_edit), digests expected (the file's own, another, or
// absent: kd_txn_expect) and modes (kd_txn_set_mode).  The commit is all
// or nothing:
//  - refused, every file below the root is byte for byte as it was;
//  - accepted, each file is what its last change made it: the bytes
//    written, absent after a removal, its values set readable, its mode as
//    given; files without changes stay as they were; every file that
//    exists checks valid, and nothing else is left beside them.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "fuzz_support.h"
#include "kdconf.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;
constexpr int kFiles = 3;
const char *const kNames[kFiles] = {"a.xml", "d/b.xml", "d/e/c.xml"};
std::string root;

std::string path_of(int i) { return root + "/" + kNames[i]; }
bool exists(int i) { return access(path_of(i).c_str(), F_OK) == 0; }

std::string md2_of(const std::string &bytes) {
  MD2_Context ctx;
  MD2_Init(&ctx);
  MD2_Update(&ctx, bytes.data(), static_cast<unsigned long>(bytes.size()));
  unsigned char d[16];
  MD2_Final(d, &ctx);
  return std::string(reinterpret_cast<const char *>(d), sizeof d);
}

// What the transaction's changes make of one file.
struct Expected {
  bool changed = false;  // some change names it
  bool removed = false;
  bool bytes_known = false;
  std::string bytes;
  std::map<std::pair<std::string, std::string>, std::string> values;  // set by edits
  long mode = -1;
};

// Every file outside sig/ is one of the three (with their directories).
void expect_nothing_else(const kdfuzz::Tree &tree) {
  for (const auto &entry : tree) {
    const std::string &n = entry.first;
    if (n.compare(0, 4, "sig/") == 0 || n.back() == '/') continue;
    bool ours = false;
    for (const char *name : kNames) ours = ours || n == name;
    if (!ours) kdfuzz::fail("a commit left a file beside the configuration files");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  root = kdfuzz::scratch_dir();
  setenv("KD_CFG_ROOT", root.c_str(), 1);
  int err = dup(STDERR_FILENO);
  if (err >= 0) kdfuzz::report_fd = err;
  kdfuzz::quiet_libxml2();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput) return 0;
  std::vector<std::string> f = kdfuzz::split_tail(data, size, kFiles + 1);
  kdfuzz::clear_dir(root);
  kdfuzz::Script sc(f[kFiles]);

  const unsigned present = sc.byte();
  for (int i = 0; i < kFiles; ++i)
    if (present & (1u << i)) kd_writecfg(kNames[i], f[i].data(), f[i].size(), 0);

  kd_txn *t = kd_txn_begin();
  if (!t) kdfuzz::fail("kd_txn_begin failed");
  Expected want[kFiles];
  const unsigned changes = 1 + sc.byte() % 8;
  for (unsigned c = 0; c < changes; ++c) {
    const unsigned op = sc.byte();
    const int i = static_cast<int>(sc.byte() % kFiles);
    Expected &w = want[i];
    const char *name = kNames[i];
    switch (op % 5) {
      case 0: {
        const std::string &doc = f[sc.byte() % kFiles];
        if (kd_txn_writecfg(t, name, doc.data(), doc.size(), op & 8 ? KD_WRITE_EXCL : 0) != 0)
          break;
        w.changed = true;
        w.removed = false;
        w.bytes_known = true;
        w.bytes = doc;
        w.values.clear();
        break;
      }
      case 1:
        if (kd_txn_removecfg(t, name) != 0) break;
        w.changed = true;
        w.removed = true;
        w.bytes_known = false;
        w.values.clear();
        break;
      case 2: {
        const std::string group = sc.name(), key = sc.name(), value = sc.text(16);
        kd_edit *e = kd_edit_begin(name);
        if (!e) kdfuzz::fail("kd_edit_begin failed");
        const bool recorded = kd_edit_set(e, group.c_str(), key.c_str(), value.data(),
                                          static_cast<unsigned>(value.size())) == 0;
        if (kd_txn_add_edit(t, e) == 0 && recorded) {
          w.changed = true;
          w.removed = false;
          w.bytes_known = false;
          w.values[{group, key}] = value.substr(0, std::strlen(value.c_str()));
        }
        kd_edit_free(e);
        break;
      }
      case 3: {
        const unsigned kind = sc.byte() % 3;
        const std::string current = kdfuzz::read_file(path_of(i));
        const std::string md2 = md2_of(kind == 0 ? current : current + "x");
        kd_txn_expect(t, name,
                      kind == 2 ? nullptr : reinterpret_cast<const unsigned char *>(md2.data()));
        break;
      }
      default: {
        const long mode = 0600 | (sc.byte() & 077);
        if (kd_txn_set_mode(t, name, mode, -1, -1) == 0) w.mode = mode;
        break;
      }
    }
  }

  // (A commit may make the signature directory before it is refused.)
  const kdfuzz::Tree before = kdfuzz::snapshot(root, false);
  const int rc = kd_txn_commit(t);
  kd_txn_free(t);
  const kdfuzz::Tree after = kdfuzz::snapshot(root, false);
  if (rc != 0) {
    kdfuzz::expect_same(before, after, "a refused commit changed the files");
    return 0;
  }
  expect_nothing_else(after);
  for (int i = 0; i < kFiles; ++i) {
    const Expected &w = want[i];
    const std::string path = path_of(i);
    if (!w.changed) {
      auto was = before.find(kNames[i]);
      auto is = after.find(kNames[i]);
      if ((was == before.end()) != (is == after.end()) ||
          (was != before.end() && was->second != is->second))
        kdfuzz::fail("a commit changed a file no change names");
      continue;
    }
    if (w.removed) {
      if (exists(i)) kdfuzz::fail("a removed file is still there");
      continue;
    }
    if (!exists(i)) kdfuzz::fail("a written file is missing");
    if (kd_check_signcfg(nullptr, kNames[i]) != 1) kdfuzz::fail("a committed file does not check");
    if (w.bytes_known && kdfuzz::read_file(path) != w.bytes)
      kdfuzz::fail("a written file holds other bytes");
    for (const auto &v : w.values) {
      char *got = nullptr;
      size_t len = 0;
      if (kd_getcfg_at(kNames[i], v.first.first.c_str(), 1, v.first.second.c_str(), 1, &got,
                       &len) != 0) {
        if (kd_last_error() != KD_EVALUE) kdfuzz::fail("a value set does not read back");
        continue;
      }
      if (std::string(got, len) != v.second) kdfuzz::fail("a value set reads back otherwise");
      std::free(got);
    }
    struct stat st;
    if (w.mode >= 0 && stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) != w.mode)
      kdfuzz::fail("a committed file has another mode");
  }
  return 0;
}
