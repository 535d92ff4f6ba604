// The MD2 context layout as the C compiler lays it out (abi_c.c).
#ifndef KDCONF_TESTS_TARGET_ABI_C_H
#define KDCONF_TESTS_TARGET_ABI_C_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// size, alignment, and offsets of pending_count, pending, checksum, state.
void kdtest_c_md2_layout(size_t out[6]);

#ifdef __cplusplus
}
#endif

#endif  // KDCONF_TESTS_TARGET_ABI_C_H
