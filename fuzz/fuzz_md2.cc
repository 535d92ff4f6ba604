// MD2 against Nettle's md2 on arbitrary inputs fed in arbitrary pieces.
//
// Input: one control byte c, then the message.  The message is fed to
// MD2_Update in pieces whose sizes come from the control byte and the
// message itself, zero-length pieces and null input pointers included; the
// digest must equal Nettle's digest of the whole message, and a second digest
// of the same message in one piece must agree with both.
#include <nettle/md2.h>

#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "kdconf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const uint8_t *msg = data + 1;
  const size_t len = size - 1;

  uint8_t want[MD2_DIGEST_SIZE];
  struct md2_ctx ref;
  md2_init(&ref);
  md2_update(&ref, len, msg);
  md2_digest(&ref, sizeof want, want);

  // Pieces: the size of each is read from the message byte at which it
  // starts, reduced by a modulus that the control byte picks, so runs of
  // 0..40 bytes and long pieces both occur.
  static const unsigned kModulus[4] = {3, 17, 41, 1024};
  const unsigned modulus = kModulus[control & 3];
  MD2_Context ctx;
  MD2_Init(&ctx);
  size_t at = 0;
  while (at < len) {
    size_t piece = msg[at] % modulus;
    if (piece > len - at) piece = len - at;
    if (piece == 0) {
      // An empty update, with or without a pointer, changes nothing.
      MD2_Update(&ctx, (control & 4) ? nullptr : msg + at, 0);
      piece = 1;
    }
    MD2_Update(&ctx, msg + at, piece);
    if (ctx.pending_count < 0 || ctx.pending_count > 15) kdfuzz::fail("pending count out of range");
    at += piece;
  }
  uint8_t got[16];
  MD2_Final(got, &ctx);
  if (std::memcmp(got, want, sizeof got) != 0) kdfuzz::fail("pieces differ from Nettle");

  MD2_Init(&ctx);
  MD2_Update(&ctx, msg, len);
  MD2_Final(got, &ctx);
  if (std::memcmp(got, want, sizeof got) != 0) kdfuzz::fail("one piece differs from Nettle");
  return 0;
}
