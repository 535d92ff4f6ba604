// MD2: the RFC 1319 test suite, agreement with Nettle's md2 on random input
// cut into random pieces, and the context as the interface exposes it.
#include <gtest/gtest.h>
#include <nettle/md2.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kdconf.h"
#include "sign/md2.h"

namespace {

std::string hex(const unsigned char *d, std::size_t n) {
  std::string out;
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    out += b;
  }
  return out;
}

// Digest of `data` fed in pieces of the given sizes, cycled until the input
// is used up (an empty list: one piece).
std::string ours(const std::string &data, const std::vector<std::size_t> &pieces = {}) {
  MD2_Context ctx;
  MD2_Init(&ctx);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(data.data());
  std::size_t left = data.size(), i = 0;
  if (pieces.empty()) {
    MD2_Update(&ctx, p, left);
  } else {
    while (left > 0) {
      std::size_t n = std::min(pieces[i++ % pieces.size()], left);
      MD2_Update(&ctx, p, n);
      p += n;
      left -= n;
    }
  }
  unsigned char d[16];
  MD2_Final(d, &ctx);
  return hex(d, 16);
}

std::string nettle(const std::string &data) {
  md2_ctx ctx;
  md2_init(&ctx);
  md2_update(&ctx, data.size(), reinterpret_cast<const uint8_t *>(data.data()));
  uint8_t d[MD2_DIGEST_SIZE];
  md2_digest(&ctx, sizeof d, d);
  return hex(d, sizeof d);
}

struct Vector {
  const char *input;
  const char *digest;
};
const Vector kRfc1319[] = {
    {"", "8350e5a3e24c153df2275c9f80692773"},
    {"a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
    {"abc", "da853b0d3f88d99b30283a69e6ded6bb"},
    {"message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
    {"abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "da33def2a42df13975352846c30338cd"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890"
     "1234567890",
     "d5976f79d83d3a0dc9806c3c66f3efd8"},
};

TEST(Md2, Rfc1319SuiteWhateverTheCut) {
  const std::vector<std::vector<std::size_t>> cuts = {{}, {1}, {15, 1, 16, 17}, {16}, {7, 9}};
  for (const Vector &v : kRfc1319) {
    for (const auto &cut : cuts) {
      SCOPED_TRACE(std::string("\"") + v.input + "\" pieces " + std::to_string(cut.size()));
      EXPECT_EQ(ours(v.input, cut), v.digest);
    }
  }
}

TEST(Md2, AgreesWithNettleOnRandomInputInRandomPieces) {
  std::mt19937_64 rng(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 400; ++round) {
    // Lengths one short of, at and one past a block boundary as often as
    // arbitrary ones.
    std::size_t len = rng() % 3000;
    if (round % 2 == 0) {
      std::size_t near = 16 * (rng() % 40) + rng() % 3;
      len = near > 0 ? near - 1 : 0;
    }
    std::string data(len, '\0');
    for (char &c : data) c = static_cast<char>(byte(rng));
    std::vector<std::size_t> cut;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 6); k < n; ++k) cut.push_back(rng() % 40);
    cut.push_back(1 + rng() % 33);  // never only empty pieces
    std::string expect = nettle(data);
    ASSERT_EQ(ours(data), expect) << "length " << len;
    ASSERT_EQ(ours(data, cut), expect) << "length " << len << " cut";
  }
  std::string big(1 << 20, '\0');
  for (char &c : big) c = static_cast<char>(byte(rng));
  EXPECT_EQ(ours(big), nettle(big));
}

// The paired digest against the single one and Nettle: lengths around the
// block size on either side, one input empty, one far longer than the other.
TEST(Md2, PairedDigestEqualsEachInputsOwnDigest) {
  std::mt19937_64 rng(1319);
  auto random_bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng());
    return s;
  };
  const std::pair<std::size_t, std::size_t> lengths[] = {
      {0, 0},   {0, 1},    {1, 0},    {15, 16},  {16, 15},  {16, 16},      {17, 31},
      {32, 33}, {100, 47}, {47, 100}, {5000, 3}, {3, 5000}, {4096, 70000},
  };
  for (const auto &len : lengths) {
    SCOPED_TRACE(std::to_string(len.first) + " and " + std::to_string(len.second));
    const std::string a = random_bytes(len.first), b = random_bytes(len.second);
    unsigned char da[16], db[16];
    std::memset(da, 0, sizeof da);
    std::memset(db, 0, sizeof db);
    kdconf::md2_digest_pair(a.data(), a.size(), da, b.data(), b.size(), db);
    EXPECT_EQ(hex(da, 16), ours(a));
    EXPECT_EQ(hex(db, 16), ours(b));
    EXPECT_EQ(hex(da, 16), nettle(a));
    EXPECT_EQ(hex(db, 16), nettle(b));
  }
  // The same input twice, and the RFC suite paired with its own reverse.
  const std::string same = random_bytes(1000);
  unsigned char d1[16], d2[16];
  kdconf::md2_digest_pair(same.data(), same.size(), d1, same.data(), same.size(), d2);
  EXPECT_EQ(hex(d1, 16), nettle(same));
  EXPECT_EQ(hex(d2, 16), nettle(same));
  const std::size_t n = sizeof kRfc1319 / sizeof kRfc1319[0];
  for (std::size_t i = 0; i < n; ++i) {
    const Vector &v = kRfc1319[i], &w = kRfc1319[n - 1 - i];
    kdconf::md2_digest_pair(v.input, std::strlen(v.input), d1, w.input, std::strlen(w.input), d2);
    EXPECT_EQ(hex(d1, 16), v.digest);
    EXPECT_EQ(hex(d2, 16), w.digest);
  }
}

// Sets of inputs digested together, more than the lanes and fewer, lengths
// mixed so that lanes finish and are refilled at every point.
TEST(Md2, ManyInputsTogetherEachAsAlone) {
  const std::vector<std::vector<std::size_t>> sets = {
      {},
      {0},
      {4096},
      {16, 16, 16, 16},
      {0, 15, 16, 17, 31, 32, 33},
      {4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096},
      {70000, 3, 5000, 0, 47, 100, 4096, 1, 16, 257},
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
  };
  std::mt19937_64 rng(4);
  auto random_bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char &c : s) c = static_cast<char>(rng());
    return s;
  };
  for (const auto &set : sets) {
    std::vector<std::string> data;
    std::vector<kdconf::Md2Input> inputs;
    for (std::size_t len : set) data.push_back(random_bytes(len));
    for (const std::string &d : data) inputs.push_back({d.data(), d.size()});
    std::vector<unsigned char> outs(16 * (set.size() + 1), 0xee);
    kdconf::md2_digest_many(inputs.data(), inputs.size(),
                            reinterpret_cast<unsigned char(*)[16]>(outs.data()));
    for (std::size_t i = 0; i < set.size(); ++i) {
      SCOPED_TRACE("input " + std::to_string(i) + " of " + std::to_string(set.size()) +
                   ", length " + std::to_string(set[i]));
      EXPECT_EQ(hex(&outs[16 * i], 16), nettle(data[i]));
    }
    // Nothing written past the last digest.
    for (std::size_t i = 16 * set.size(); i < outs.size(); ++i) EXPECT_EQ(outs[i], 0xee);
  }
}

TEST(Md2, ZeroLengthUpdateChangesNothing) {
  MD2_Context ctx, before;
  MD2_Init(&ctx);
  MD2_Update(&ctx, "abcdefghijklmnopqrs", 19);
  std::memcpy(&before, &ctx, sizeof ctx);
  MD2_Update(&ctx, "xyz", 0);
  EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0);
}

TEST(Md2, InitClearsEveryField) {
  MD2_Context ctx;
  std::memset(&ctx, 0xa5, sizeof ctx);
  MD2_Init(&ctx);
  const unsigned char *b = reinterpret_cast<const unsigned char *>(&ctx);
  for (std::size_t i = 0; i < sizeof ctx; ++i) ASSERT_EQ(b[i], 0) << "byte " << i;
}

TEST(Md2, PendingBlockHoldsUnprocessedInputInOrder) {
  const std::string data = "0123456789abcdefGHIJKLMNOPQRSTUV!";  // 33 bytes
  MD2_Context ctx;
  MD2_Init(&ctx);
  std::size_t fed = 0;
  for (std::size_t n : {5u, 3u, 9u, 16u}) {
    MD2_Update(&ctx, data.data() + fed, n);
    fed += n;
    ASSERT_EQ(ctx.pending_count, static_cast<int32_t>(fed % 16)) << fed;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ctx.pending), fed % 16),
              data.substr(fed - fed % 16, fed % 16));
    for (int i = 0; i < 16; ++i) {
      ASSERT_LT(ctx.state[i], 256u);
      ASSERT_LT(ctx.checksum[i], 256u);
    }
  }
}

TEST(Md2, ContextAfterFinalKeepsDigestAndPendingCount) {
  std::string data(64, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 37 + 11);
  for (std::size_t len = 0; len <= data.size(); ++len) {
    SCOPED_TRACE(len);
    MD2_Context ctx;
    MD2_Init(&ctx);
    MD2_Update(&ctx, data.data(), len);
    unsigned char d[16];
    MD2_Final(d, &ctx);
    EXPECT_EQ(hex(d, 16), nettle(data.substr(0, len)));
    EXPECT_EQ(ctx.pending_count, static_cast<int32_t>(len % 16));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(ctx.state[i], d[i]) << "state word " << i;
  }
}

// Finishing by hand through the public interface, the padding spelled out:
// v bytes of value v (a whole block of 16s when the input fills its blocks),
// then the checksum as one more block.  The state must then hold the digest.
TEST(Md2, PaddingIsOneToSixteenBytesOfItsLength) {
  std::mt19937 rng(7);
  for (std::size_t len = 0; len <= 48; ++len) {
    SCOPED_TRACE(len);
    std::string data(len, '\0');
    for (char &c : data) c = static_cast<char>(rng());
    MD2_Context ctx;
    MD2_Init(&ctx);
    MD2_Update(&ctx, data.data(), data.size());
    MD2_Context by_hand = ctx;

    unsigned char d[16];
    MD2_Final(d, &ctx);

    std::size_t v = 16 - len % 16;
    std::string pad(v, static_cast<char>(v));
    MD2_Update(&by_hand, pad.data(), pad.size());
    ASSERT_EQ(by_hand.pending_count, 0);
    unsigned char sum[16];
    for (int i = 0; i < 16; ++i) sum[i] = static_cast<unsigned char>(by_hand.checksum[i]);
    MD2_Update(&by_hand, sum, 16);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(by_hand.state[i], d[i]) << "state word " << i;
  }
}

TEST(Md2, DescriptiveExports) {
  EXPECT_STREQ(MD2_options(), "md2(int)");
  EXPECT_EQ(MD2_options(), MD2_options());
  ASSERT_NE(MD2_version, nullptr);
  EXPECT_STREQ(MD2_version, "MD2");
}

}  // namespace
