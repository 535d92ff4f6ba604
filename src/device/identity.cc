// The device's own identity, read from the kernel files below /proc/setmac:
// the serial id (four decimal numbers, one file each) and the product ID
// (hexadecimal).  No document, lock or diagnostics are involved.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "foundation/files.h"
#include "foundation/guard.h"
#include "foundation/owners.h"
#include "foundation/paths.h"
#include "kdconf.h"

namespace kdconf {
namespace {

constexpr std::size_t kTextSize = 32;  // one number as text, NUL included

// Reads at most kTextSize - 1 bytes of `path` with one read call into `text`
// (zero-filled, so always terminated).  False when the file cannot be opened
// (or is no regular file: the kernel's entries are) or the read fails or
// gives nothing.
bool read_number_file(const char *path, char (&text)[kTextSize]) {
  std::memset(text, 0, sizeof text);
  UniqueFd fd = open_regular(path, O_RDONLY);
  if (!fd.valid()) return false;
  ssize_t got = ::read(fd.get(), text, sizeof text - 1);
  fd.reset();
  return got > 0;
}

}  // namespace
}  // namespace kdconf

extern "C" int kdconf_get_serial(int *serial) {
  if (!serial) return -1;
  return kdconf::guard(0, [&] {
    for (int k = 0; k < 4; ++k) {
      char path[kdconf::kTextSize];
      char text[kdconf::kTextSize];
      // A missing, empty or non-numeric file ends the read with 0 in its
      // element; the elements after it are left as they were.
      if (!kdconf::format_bounded(path, sizeof path, "%s%d", "/proc/setmac/serial", k) ||
          !kdconf::read_number_file(path, text) || std::sscanf(text, "%d", &serial[k]) != 1) {
        serial[k] = 0;
        return 0;
      }
    }
    return 0;
  });
}

extern "C" int kdconf_get_product_id(unsigned int *product_id) {
  if (!product_id) return -1;
  return kdconf::guard(-1, [&] {
    char text[kdconf::kTextSize];
    if (!kdconf::read_number_file("/proc/setmac/ProductID", text)) return -1;
    // Text that holds no hexadecimal number is not an identity either.
    unsigned int value = 0;
    if (std::sscanf(text, "%x", &value) != 1) return -1;
    *product_id = value;
    return 0;
  });
}

extern "C" int kdconf_get_my_ser_type(int *a, int *b, int *c, int *d, unsigned int *product_id) {
  return kdconf::guard(-1, [&] {
    int serial[4] = {0, 0, 0, 0};
    kdconf_get_serial(serial);
    int *out[4] = {a, b, c, d};
    for (int k = 0; k < 4; ++k) {
      if (out[k]) *out[k] = serial[k];
    }
    if (!product_id) return 0;
    return kdconf_get_product_id(product_id) == 0 ? 0 : -1;
  });
}
