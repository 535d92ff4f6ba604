// The configuration root, bounded path forming and the parent-component
// check of a name.
#include "foundation/paths.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shared/kdconf_limits.h"

namespace kdconf {

const char *config_root() {
  // A variable set to an empty string is not null, so it is returned as it is and the default does
  // not apply.
  const char *root = std::getenv("KD_CFG_ROOT");
  return root ? root : kDefaultRoot;
}

const char *config_root(const char *explicit_root) {
  return explicit_root ? explicit_root : config_root();
}

bool format_bounded(char *buf, std::size_t size, const char *fmt, ...) {
  std::memset(buf, 0, size);
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  // vsnprintf returns the untruncated length without the NUL, so 8 characters do not fit a size of
  // 8.
  if (n < 0 || static_cast<std::size_t>(n) >= size) {
    std::memset(buf, 0, size);
    return false;
  }
  return true;
}

bool has_parent_component(const char *name) {
  for (const char *p = name; *p;) {
    const char *end = std::strchr(p, '/');
    std::size_t len = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    // Whole components are compared: "a/../b" matches at its second one, while "..." and "..a"
    // pass.
    if (len == 2 && p[0] == '.' && p[1] == '.') return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

}  // namespace kdconf
