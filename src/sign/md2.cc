// MD2 message digest (RFC 1319), bit for bit, over the public context.
#include <string.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "kdconf.h"
#include "sign/md2.h"

static_assert(sizeof(MD2_Context) == 148, "MD2_Context is 148 bytes");
static_assert(alignof(MD2_Context) == 4, "MD2_Context has 4-byte alignment");
static_assert(offsetof(MD2_Context, pending_count) == 0, "pending count first");
static_assert(offsetof(MD2_Context, pending) == 4, "pending block at 4");
static_assert(offsetof(MD2_Context, checksum) == 20, "checksum at 20");
static_assert(offsetof(MD2_Context, state) == 84, "state at 84");
static_assert(sizeof(unsigned long) == 8, "MD2_Update takes a 64-bit length");

namespace {

// The permutation of 0..255 built from the digits of pi, sixteen a row.
// clang-format off
constexpr uint32_t kPiSubst[256] = {
    41,  46,  67, 201, 162, 216, 124,   1,  61,  54,  84, 161, 236, 240,   6,  19,
    98, 167,   5, 243, 192, 199, 115, 140, 152, 147,  43, 217, 188,  76, 130, 202,
    30, 155,  87,  60, 253, 212, 224,  22, 103,  66, 111,  24, 138,  23, 229,  18,
    190,  78, 196, 214, 218, 158, 222,  73, 160, 251, 245, 142, 187,  47, 238, 122,
    169, 104, 121, 145,  21, 178,   7,  63, 148, 194,  16, 137,  11,  34,  95,  33,
    128, 127,  93, 154,  90, 144,  50,  39,  53,  62, 204, 231, 191, 247, 151,   3,
    255,  25,  48, 179,  72, 165, 181, 209, 215,  94, 146,  42, 172,  86, 170, 198,
    79, 184,  56, 210, 150, 164, 125, 182, 118, 252, 107, 226, 156, 116,   4, 241,
    69, 157, 112,  89, 100, 113, 135,  32, 134,  91, 207, 101, 230,  45, 168,   2,
    27,  96,  37, 173, 174, 176, 185, 246,  28,  70,  97, 105,  52,  64, 126,  15,
    85,  71, 163,  35, 221,  81, 175,  58, 195,  92, 249, 206, 186, 197, 234,  38,
    44,  83,  13, 110, 133,  40, 132,   9, 211, 223, 205, 244,  65, 129,  77,  82,
    106, 220,  55, 200, 108, 193, 171, 250,  36, 225, 123,   8,  12, 189, 177,  74,
    120, 136, 149, 139, 227,  99, 232, 109, 233, 203, 213, 254,  59,   0,  29,  57,
    242, 239, 183,  14, 102,  88, 208, 228, 166, 119, 114, 248, 235, 117,  75,  10,
    49,  68,  80, 180, 143, 237,  31,  26, 219, 153, 141,  51, 159,  17, 131,  20
};
// clang-format on

// The rounds are one chain of 864 dependent table look-ups per block, so
// their speed is the latency of one step.  They run on byte offsets into a
// table of the same words scaled by their size: the value looked up is then
// already the offset of the next look-up, and no step spends a shift or a
// scaled address on it.  Working words and `t` hold sizeof(uint32_t) times
// the byte values of RFC 1319; the state is scaled back at the end.
constexpr uint32_t kWord = sizeof(uint32_t);

struct ScaledTable {
  alignas(64) uint32_t offset[256];
};

constexpr ScaledTable make_scaled() {
  ScaledTable t{};
  for (int i = 0; i < 256; ++i) t.offset[i] = kPiSubst[i] * kWord;
  return t;
}

constexpr ScaledTable kScaled = make_scaled();
static_assert(kScaled.offset[0] == 41 * kWord && kScaled.offset[255] == 20 * kWord,
              "scaled table follows the substitution table");

// The word of the scaled table at byte offset `off` (a multiple of 4 below
// 1024), that is kWord * kPiSubst[off / kWord].
inline uint32_t scaled_at(uint32_t off) {
  const unsigned char *base = reinterpret_cast<const unsigned char *>(kScaled.offset);
  uint32_t v;
  std::memcpy(&v, base + off, sizeof v);
  return v;
}

// The first half of a block step, shared by the single and the paired
// forms: the working array filled from the state and the message, and the
// checksum updated.
inline void block_setup(MD2_Context *ctx, const unsigned char *m, uint32_t (&x)[48]) {
  for (int i = 0; i < 16; ++i) {
    x[i] = ctx->state[i] * kWord;
    x[16 + i] = m[i] * kWord;
    x[32 + i] = (m[i] ^ ctx->state[i]) * kWord;
  }
  uint32_t l = ctx->checksum[15];
  for (int j = 0; j < 16; ++j) {
    ctx->checksum[j] ^= kPiSubst[(m[j] ^ l) & 0xff];
    l = ctx->checksum[j];
  }
}

// The last half: the state taken from the working array, which is cleared.
inline void block_finish(MD2_Context *ctx, uint32_t (&x)[48]) {
  for (int i = 0; i < 16; ++i) ctx->state[i] = x[i] / kWord;
  explicit_bzero(x, sizeof x);
}

// One 16-byte block: checksum update, then 18 rounds over the 48-word
// working array, which is cleared afterwards.
void block_step(MD2_Context *ctx, const unsigned char *m) {
  uint32_t x[48];
  block_setup(ctx, m, x);
  uint32_t t = 0;
  for (uint32_t r = 0; r < 18; ++r) {
    for (int k = 0; k < 48; ++k) {
      x[k] ^= scaled_at(t);
      t = x[k];
    }
    t = (t + r * kWord) & (256 * kWord - 1);
  }
  block_finish(ctx, x);
}

// One block of each of N digests.  Their rounds are N independent chains
// of look-ups, stepped in turn so that the processor overlaps them: up to
// four blocks cost about what one costs alone.
template <int N>
void block_step_lanes(MD2_Context *const *ctx, const unsigned char *const *m) {
  uint32_t x[N][48];
  for (int n = 0; n < N; ++n) block_setup(ctx[n], m[n], x[n]);
  uint32_t t[N] = {};
  for (uint32_t r = 0; r < 18; ++r) {
    for (int k = 0; k < 48; ++k) {
      for (int n = 0; n < N; ++n) {
        x[n][k] ^= scaled_at(t[n]);
        t[n] = x[n][k];
      }
    }
    for (int n = 0; n < N; ++n) t[n] = (t[n] + r * kWord) & (256 * kWord - 1);
  }
  for (int n = 0; n < N; ++n) block_finish(ctx[n], x[n]);
}

void block_step_active(int active, MD2_Context *const *ctx, const unsigned char *const *m) {
  switch (active) {
    case 4: block_step_lanes<4>(ctx, m); break;
    case 3: block_step_lanes<3>(ctx, m); break;
    case 2: block_step_lanes<2>(ctx, m); break;
    default: block_step_lanes<1>(ctx, m); break;
  }
}

}  // namespace

namespace kdconf {

void md2_digest_many(const Md2Input *inputs, std::size_t count, unsigned char (*outs)[16]) {
  // Up to four lanes, each digesting one input; a lane whose input has no
  // whole block left finishes it (its last bytes, the padding and the
  // checksum block through the single form) and takes the next input.
  struct Lane {
    MD2_Context ctx;
    std::size_t input;
    const unsigned char *at;
    std::size_t left;
  };
  Lane lanes[kMd2Lanes];
  int active = 0;
  std::size_t next = 0;
  auto fill = [&](Lane &lane) {
    while (next < count) {
      MD2_Init(&lane.ctx);
      lane.input = next;
      lane.at = static_cast<const unsigned char *>(inputs[next].data);
      lane.left = inputs[next].len;
      ++next;
      if (lane.left >= 16) return true;
      MD2_Update(&lane.ctx, lane.at, lane.left);
      MD2_Final(outs[lane.input], &lane.ctx);
    }
    return false;
  };
  while (active < kMd2Lanes && fill(lanes[active])) ++active;
  while (active > 0) {
    MD2_Context *ctx[kMd2Lanes];
    const unsigned char *blocks[kMd2Lanes];
    for (int i = 0; i < active; ++i) {
      ctx[i] = &lanes[i].ctx;
      blocks[i] = lanes[i].at;
    }
    block_step_active(active, ctx, blocks);
    for (int i = 0; i < active;) {
      Lane &lane = lanes[i];
      lane.at += 16;
      lane.left -= 16;
      if (lane.left >= 16) {
        ++i;
        continue;
      }
      MD2_Update(&lane.ctx, lane.at, lane.left);
      MD2_Final(outs[lane.input], &lane.ctx);
      if (!fill(lane)) {
        // The last active lane takes this one's place.
        --active;
        if (i != active) lane = lanes[active];
      } else {
        ++i;
      }
    }
  }
  explicit_bzero(lanes, sizeof lanes);
}

void md2_digest_pair(const void *first, std::size_t first_len, unsigned char first_out[16],
                     const void *second, std::size_t second_len, unsigned char second_out[16]) {
  const Md2Input inputs[2] = {{first, first_len}, {second, second_len}};
  unsigned char outs[2][16];
  md2_digest_many(inputs, 2, outs);
  std::memcpy(first_out, outs[0], 16);
  std::memcpy(second_out, outs[1], 16);
}

}  // namespace kdconf

extern "C" {

const char *MD2_version = "MD2";

const char *MD2_options(void) { return "md2(int)"; }

void MD2_Init(MD2_Context *ctx) {
  if (ctx) std::memset(ctx, 0, sizeof *ctx);
}

void MD2_Update(MD2_Context *ctx, const void *input, unsigned long len) {
  if (!ctx || len == 0 || !input) return;
  const unsigned char *in = static_cast<const unsigned char *>(input);
  unsigned long p = static_cast<unsigned long>(ctx->pending_count) & 15;
  if (p != 0) {
    if (p + len < 16) {
      std::memcpy(ctx->pending + p, in, len);
      ctx->pending_count = static_cast<int32_t>(p + len);
      return;
    }
    std::memcpy(ctx->pending + p, in, 16 - p);
    block_step(ctx, ctx->pending);
    in += 16 - p;
    len -= 16 - p;
    ctx->pending_count = 0;
  }
  for (; len >= 16; in += 16, len -= 16) block_step(ctx, in);
  std::memcpy(ctx->pending, in, len);
  ctx->pending_count = static_cast<int32_t>(len);
}

void MD2_Final(void *digest, MD2_Context *ctx) {
  if (!ctx) return;
  int32_t p = ctx->pending_count & 15;
  unsigned char pad = static_cast<unsigned char>(16 - p);
  std::memset(ctx->pending + p, pad, static_cast<std::size_t>(16 - p));
  block_step(ctx, ctx->pending);
  for (int i = 0; i < 16; ++i) ctx->pending[i] = static_cast<unsigned char>(ctx->checksum[i]);
  block_step(ctx, ctx->pending);
  if (digest) {
    unsigned char *out = static_cast<unsigned char *>(digest);
    for (int i = 0; i < 16; ++i) out[i] = static_cast<unsigned char>(ctx->state[i]);
  }
}

}  // extern "C"
