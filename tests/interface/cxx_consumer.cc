// The public header as C++ sees it: declarations inside extern "C", the same
// layout, and calls that link against the shared library.
#include <kdconf.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

// The offsets below add up to this size: 4 bytes of count, 16 pending and 64 of checksum put state
// at 84, which leaves 64 bytes for it. Callers allocate the record themselves, as main does, so a
// layout change breaks programs already built.
static_assert(sizeof(MD2_Context) == 148, "MD2_Context is 148 bytes");
static_assert(alignof(MD2_Context) == 4, "MD2_Context has 4-byte alignment");
static_assert(offsetof(MD2_Context, pending_count) == 0, "pending_count at 0");
static_assert(offsetof(MD2_Context, pending) == 4, "pending at 4");
static_assert(offsetof(MD2_Context, checksum) == 20, "checksum at 20");
static_assert(offsetof(MD2_Context, state) == 84, "state at 84");
static_assert(std::is_standard_layout<MD2_Context>::value, "plain C record");
// Comparing the whole function pointer type also catches a lost const or a changed return type,
// which an ordinary call would accept through conversion.
static_assert(std::is_same<decltype(&MD2_Update),
                           void (*)(MD2_Context *, const void *, unsigned long)>::value,
              "MD2_Update takes the length as unsigned long");
static_assert(std::is_same<decltype(MD2_version), const char *>::value, "MD2_version is a pointer");

int main() {
  MD2_Context ctx;
  MD2_Init(&ctx);
  MD2_Update(&ctx, "abc", 3);
  unsigned char d[16];
  MD2_Final(d, &ctx);
  static const unsigned char want[16] = {0xda, 0x85, 0x3b, 0x0d, 0x3f, 0x88, 0xd9, 0x9b,
                                         0x30, 0x28, 0x3a, 0x69, 0xe6, 0xde, 0xd6, 0xbb};
  if (std::memcmp(d, want, sizeof d) != 0) {
    std::puts("FAILED: MD2 of \"abc\"");
    return 1;
  }
  // A returned value is heap memory that the caller releases with free; a file that does not exist
  // yields null.
  char *missing = kdconf_get_keyval("/nonexistent/kdconf/interface.xml", "k");
  if (missing) {
    std::free(missing);
    std::puts("FAILED: key of a missing file");
    return 1;
  }
  std::puts("ok");
  return 0;
}
