// Signed configuration files with arbitrary content, read and written with
// arbitrary group, key and value.
//
// Input: <file bytes> NUL <group> NUL <key> NUL <value> (split at the last
// three NULs; missing fields are empty).  Each input runs
//  - the group/key read and write on the bytes directly (kd_getcfg_xml,
//    kd_write_setcfg), with a buffer whose bytes past its length must stay
//    untouched, and a check that a written printable value reads back;
//  - the guarded operations on the file signed below a private root:
//    kd_getcfg (which must agree with the direct read), kd_setcfg, and a
//    batch of two edits applied with kd_finalize_setcfg; then one edit of
//    list occurrences (positions taken from the value's bytes): a set by
//    position, a move, a delete by position and a new occurrence, after
//    which an occurrence set reads back by position.  After every
//    operation the file still matches its signature, and a failed write
//    leaves the file byte for byte as it was.
// Diagnostics are switched on (into /dev/null) so that their formatting of
// arbitrary names runs too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/owners.h"
#include "foundation/xml.h"
#include "fuzz_support.h"
#include "kdconf.h"
#include "store/batch_queue.h"
#include "store/store.h"

namespace {

const char kCfgName[] = "dir/cfg.xml";
std::string cfg_path;

// Drops whatever a failed batch left queued, so inputs stay independent.
void drain_queue() { kdconf::batch_queue.clear_for_testing(); }

bool printable(const std::string &s) {
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch > 0x7e || ch == '&') return false;
  }
  return true;
}

constexpr unsigned kSentinel = 0xa5;
constexpr size_t kSlack = 16;

// A read into a buffer of `buflen` bytes followed by sentinel bytes.
struct ReadResult {
  int rc;
  std::string buf;  // the buflen bytes
};

template <typename Read>
ReadResult read_into(unsigned buflen, Read &&read) {
  std::string space(buflen + kSlack, static_cast<char>(kSentinel));
  ReadResult r;
  r.rc = read(&space[0], buflen);
  for (size_t i = buflen; i < space.size(); ++i) {
    if (static_cast<unsigned char>(space[i]) != kSentinel) kdfuzz::fail("read past the buffer");
  }
  r.buf = space.substr(0, buflen);
  if (r.rc != 0 && r.buf != std::string(buflen, static_cast<char>(kSentinel)))
    kdfuzz::fail("failed read touched the buffer");
  return r;
}

void expect_signed(const char *after) {
  if (kd_check_signcfg(nullptr, kCfgName) != 1) kdfuzz::fail(after);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string &root = kdfuzz::scratch_dir();
  setenv("KD_CFG_ROOT", root.c_str(), 1);
  setenv("KDCONF_DEBUG", "1", 1);
  // With diagnostics on, libxml2 reports every unparsable input on standard
  // error; the fuzz script discards it (-close_fd_mask=2), so keep a copy of
  // it for this target's own failure messages.
  int err = dup(STDERR_FILENO);
  if (err >= 0) kdfuzz::report_fd = err;
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    close(null);
  }
  mkdir((root + "/dir").c_str(), 0755);
  cfg_path = root + "/" + kCfgName;
  kdfuzz::quiet_libxml2();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> f = kdfuzz::split_tail(data, size, 4);
  const std::string &bytes = f[0];
  const char *group = f[1].c_str();
  const char *key = f[2].c_str();
  const std::string &value = f[3];
  const unsigned buflen = value.empty() ? 0 : static_cast<unsigned char>(value[0]) % 80;
  const unsigned len = static_cast<unsigned>(value.size());

  // ---- Direct group/key access on the bytes ----
  ReadResult direct = read_into(buflen, [&](char *buf, unsigned n) {
    return kdconf::kd_getcfg_xml(cfg_path.c_str(), bytes, group, key, buf, n);
  });
  {
    kdconf::XmlDoc doc(kdconf::xml_doc_from_bytes(bytes.data(), bytes.size(), cfg_path.c_str()));
    if (doc && kdconf::kd_write_setcfg(doc.get(), group, key, value.c_str(), len) == 0) {
      xmlChar *mem = nullptr;
      int n = 0;
      xmlDocDumpFormatMemory(doc.get(), &mem, &n, 1);
      kdconf::XmlString saved(mem);
      if (saved && printable(value)) {
        std::string text(reinterpret_cast<const char *>(saved.get()), static_cast<size_t>(n));
        ReadResult back = read_into(256, [&](char *buf, unsigned m) {
          return kdconf::kd_getcfg_xml(cfg_path.c_str(), text, group, key, buf, m);
        });
        if (back.rc == 0 && value.size() < 256 && std::strcmp(back.buf.c_str(), value.c_str()) != 0)
          kdfuzz::fail("written value does not read back");
      }
    }
  }

  // ---- Guarded operations on the signed file ----
  kdfuzz::write_file(cfg_path, bytes);
  if (kd_signcfg(nullptr, kCfgName) != 0) kdfuzz::fail("signing failed");
  expect_signed("signed file does not check");

  ReadResult guarded = read_into(
      buflen, [&](char *buf, unsigned n) { return kd_getcfg(kCfgName, group, key, buf, n); });
  if (guarded.rc != direct.rc || guarded.buf != direct.buf)
    kdfuzz::fail("guarded read differs from the direct read");

  std::string before = kdfuzz::read_file(cfg_path);
  int rc = kd_setcfg(kCfgName, group, key, value.c_str(), len);
  expect_signed("file does not check after kd_setcfg");
  if (rc != 0 && kdfuzz::read_file(cfg_path) != before)
    kdfuzz::fail("failed kd_setcfg changed the file");

  before = kdfuzz::read_file(cfg_path);
  int queued = kd_prepare_setcfg(kCfgName, group, key, value.c_str(), len);
  queued |= kd_prepare_setcfg(kCfgName, key, group, bytes.c_str(), len);
  if (queued == 0) {
    rc = kd_finalize_setcfg(kCfgName);
    expect_signed("file does not check after kd_finalize_setcfg");
    if (rc != 0 && kdfuzz::read_file(cfg_path) != before)
      kdfuzz::fail("failed kd_finalize_setcfg changed the file");
  }
  drain_queue();

  // ---- One edit of list occurrences ----
  auto position = [&](std::size_t i) -> unsigned {
    if (i >= value.size()) return 1;
    const unsigned char ch = static_cast<unsigned char>(value[i]);
    return ch % 7 == 0 ? KD_NTH_LAST : ch % 7 == 6 ? KD_NTH_NEW : ch % 7;
  };
  before = kdfuzz::read_file(cfg_path);
  kd_edit *e = kd_edit_begin(kCfgName);
  if (!e) kdfuzz::fail("kd_edit_begin failed");
  const unsigned gn = position(1), kn = position(2);
  bool recorded = kd_edit_set_at(e, group, gn, key, kn, value.c_str(), len) == 0;
  kd_edit_move_group(e, group, position(3), position(4));
  kd_edit_delete_at(e, group, position(5), position(6) == 1 ? nullptr : key, position(6));
  kd_edit_set_at(e, group, KD_NTH_NEW, key, 1, "n", 1);
  rc = kd_edit_commit(e);
  kd_edit_free(e);
  expect_signed("file does not check after kd_edit_commit");
  if (rc != 0 && kdfuzz::read_file(cfg_path) != before)
    kdfuzz::fail("failed kd_edit_commit changed the file");
  // The new occurrence, last of its name, holds what was set.
  if (rc == 0 && recorded) {
    char *got = nullptr;
    size_t got_len = 0;
    // (A listing of the name whose texts pass the expansion bound fails.)
    if (kd_getcfg_at(kCfgName, group, KD_NTH_LAST, key, 1, &got, &got_len) != 0) {
      if (kd_last_error() != KD_EVALUE) kdfuzz::fail("a new occurrence does not read back");
    } else if (std::string(got, got_len) != "n") {
      kdfuzz::fail("a new occurrence reads back otherwise");
    }
    std::free(got);
  }
  return 0;
}
