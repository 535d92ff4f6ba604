// The library's own use of its MD2 implementation beyond the exported
// streaming functions.
#ifndef KDCONF_SIGN_MD2_H
#define KDCONF_SIGN_MD2_H

#include <cstddef>

namespace kdconf {

// The digests of two inputs of any lengths, computed in one pass that steps
// both digests' blocks together; each equals what MD2_Init, MD2_Update and
// MD2_Final give for that input alone.
void md2_digest_pair(const void *first, std::size_t first_len, unsigned char first_out[16],
                     const void *second, std::size_t second_len, unsigned char second_out[16]);

}  // namespace kdconf

#endif  // KDCONF_SIGN_MD2_H
