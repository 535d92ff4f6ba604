// A bounded heap copy of a string.
#include "foundation/owners.h"

#include <cstring>

namespace kdconf {

CString copy_prefix(const char *value, std::size_t len) {
  std::size_t n = strnlen(value, len);
  CString copy(static_cast<char *>(std::malloc(n + 1)));
  if (copy) {
    std::memcpy(copy.get(), value, n);
    copy.get()[n] = '\0';
  }
  return copy;
}

}  // namespace kdconf
