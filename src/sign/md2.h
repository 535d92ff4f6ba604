// The library's own use of its MD2 implementation beyond the exported
// streaming functions.
#ifndef KDCONF_SIGN_MD2_H
#define KDCONF_SIGN_MD2_H

#include <cstddef>

#include "shared/kdconf_limits.h"  // kMd2Lanes: inputs digested together

namespace kdconf {

struct Md2Input {
  const void *data;
  std::size_t len;
};

// The digests of `count` inputs of any lengths into `outs` (one per input,
// in order), computed up to four at a time in one pass that steps their
// blocks together; each equals what MD2_Init, MD2_Update and MD2_Final give
// for that input alone.
void md2_digest_many(const Md2Input *inputs, std::size_t count, unsigned char (*outs)[16]);

// The digests of two inputs of any lengths, computed in one pass that steps
// both digests' blocks together; each equals what MD2_Init, MD2_Update and
// MD2_Final give for that input alone.
void md2_digest_pair(const void *first, std::size_t first_len, unsigned char first_out[16],
                     const void *second, std::size_t second_len, unsigned char second_out[16]);

}  // namespace kdconf

#endif  // KDCONF_SIGN_MD2_H
