/* The public header compiled as C: callers written in C see this layout. */
#include "target/abi_c.h"

#include "kdconf.h"

struct md2_align_probe {
  char c;
  MD2_Context ctx;
};

void kdtest_c_md2_layout(size_t out[6]) {
  out[0] = sizeof(MD2_Context);
  out[1] = offsetof(struct md2_align_probe, ctx);
  out[2] = offsetof(MD2_Context, pending_count);
  out[3] = offsetof(MD2_Context, pending);
  out[4] = offsetof(MD2_Context, checksum);
  out[5] = offsetof(MD2_Context, state);
}
