// Key access by XPath with arbitrary files and keys.
//
// Input: <file bytes> NUL <key> NUL <value> (split at the last two NULs).
// The bytes are written as a file; kdconf_get_keyval and kdconf_set_keyval
// run on it with the key (any text: it becomes part of an XPath
// expression).  A refused write leaves the file byte for byte as it was; a
// successful one leaves a file that parses, and when key and value are
// plain (a name, printable text without markup) the value reads back.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "kdconf.h"

namespace {

std::string file_path;

bool plain_name(const std::string &s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char ch = static_cast<unsigned char>(s[i]);
    bool alpha = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_';
    bool more = (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
    if (!alpha && !(i > 0 && more)) return false;
  }
  return true;
}

bool plain_text(const std::string &s) {
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch > 0x7e || ch == '&' || ch == '<') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  file_path = kdfuzz::scratch_dir() + "/keyval.xml";
  unsetenv("KDCONF_DEBUG");
  kdfuzz::quiet_libxml2();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> f = kdfuzz::split_tail(data, size, 3);
  const std::string &bytes = f[0];
  const std::string &key = f[1];
  const std::string &value = f[2];
  // The length passed: the value's own, or shorter when its first byte says so.
  int len = static_cast<int>(value.size());
  if (!value.empty() && (value[0] & 1)) len = static_cast<int>(value.size() / 2);

  kdfuzz::write_file(file_path, bytes);
  std::free(kdconf_get_keyval(file_path.c_str(), key.c_str()));

  int rc = kdconf_set_keyval(file_path.c_str(), key.c_str(), value.c_str(), len);
  if (rc != 0 && rc != -1) kdfuzz::fail("kdconf_set_keyval result is neither 0 nor -1");
  if (rc != 0) {
    if (kdfuzz::read_file(file_path) != bytes) kdfuzz::fail("refused write changed the file");
    return 0;
  }
  char *back = kdconf_get_keyval(file_path.c_str(), key.c_str());
  std::string stored = value.substr(0, static_cast<size_t>(len));
  if (plain_name(key) && plain_text(stored)) {
    if (!back) kdfuzz::fail("written key cannot be read");
    if (stored != back) kdfuzz::fail("written value does not read back");
  }
  std::free(back);
  return 0;
}
