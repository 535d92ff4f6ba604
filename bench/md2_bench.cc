// MD2 throughput of the library beside Nettle's md2, on the same 1 MiB of
// input in the same run (compare the bytes_per_second columns).
#include <benchmark/benchmark.h>
#include <nettle/md2.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kdconf.h"
#include "sign/md2.h"

namespace {

// The benchmarks share one buffer, filled on the first call to input() and only read afterwards,
// so differences between them come from the digest code and not from the data. Each one repeats
// complete digests, context set-up included, and then reports the bytes hashed over all
// iterations, which keeps rates comparable even where one iteration hashes a different amount.
const std::vector<unsigned char> &input() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> d(1 << 20);
    // The constant seed makes the generator yield the same sequence in every run, so results from
    // separate runs cover identical bytes.
    std::mt19937 rng(1319);
    for (unsigned char &c : d) c = static_cast<unsigned char>(rng());
    return d;
  }();
  return data;
}

void BM_Md2_Kdconf(benchmark::State &state) {
  const std::vector<unsigned char> &data = input();
  unsigned char digest[16];
  for (auto _ : state) {
    MD2_Context ctx;
    MD2_Init(&ctx);
    MD2_Update(&ctx, data.data(), data.size());
    MD2_Final(digest, &ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

void BM_Md2_Nettle(benchmark::State &state) {
  const std::vector<unsigned char> &data = input();
  uint8_t digest[MD2_DIGEST_SIZE];
  for (auto _ : state) {
    md2_ctx ctx;
    md2_init(&ctx);
    // Nettle takes the length before the data, the reverse of MD2_Update.
    md2_update(&ctx, data.size(), data.data());
    md2_digest(&ctx, sizeof digest, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}

// Two digests of 1 MiB each: one after the other, and in one paired pass.
void BM_Md2_TwoInTurn(benchmark::State &state) {
  const std::vector<unsigned char> &data = input();
  unsigned char d1[16], d2[16];
  for (auto _ : state) {
    MD2_Context ctx;
    MD2_Init(&ctx);
    MD2_Update(&ctx, data.data(), data.size());
    MD2_Final(d1, &ctx);
    // The context is reused, so it has to be initialised again or the second digest would continue
    // from the finished first one.
    MD2_Init(&ctx);
    MD2_Update(&ctx, data.data(), data.size());
    MD2_Final(d2, &ctx);
    benchmark::DoNotOptimize(d1);
    benchmark::DoNotOptimize(d2);
  }
  // Each iteration hashes the buffer twice, 2 MiB in all, hence the factor 2 here and in the
  // paired variant.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 *
                          static_cast<int64_t>(data.size()));
}

void BM_Md2_TwoPaired(benchmark::State &state) {
  const std::vector<unsigned char> &data = input();
  unsigned char d1[16], d2[16];
  for (auto _ : state) {
    kdconf::md2_digest_pair(data.data(), data.size(), d1, data.data(), data.size(), d2);
    benchmark::DoNotOptimize(d1);
    benchmark::DoNotOptimize(d2);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 *
                          static_cast<int64_t>(data.size()));
}

// Four inputs of 4 KB, one after another and in one interleaved pass.
void BM_Md2_FourSmall(benchmark::State &state) {
  const std::vector<unsigned char> &data = input();
  const bool together = state.range(0) == 1;
  kdconf::Md2Input inputs[4];
  // The slices start at offsets 0, 4096, 8192 and 12288, so they don't overlap and end at 16 KiB,
  // well inside the 1 MiB buffer they point into.
  for (int i = 0; i < 4; ++i) inputs[i] = {data.data() + i * 4096, 4096};
  unsigned char outs[4][16];
  for (auto _ : state) {
    if (together) {
      kdconf::md2_digest_many(inputs, 4, outs);
    } else {
      for (int i = 0; i < 4; ++i) {
        MD2_Context ctx;
        MD2_Init(&ctx);
        MD2_Update(&ctx, inputs[i].data, inputs[i].len);
        MD2_Final(outs[i], &ctx);
      }
    }
    benchmark::DoNotOptimize(outs);
  }
  // Both modes hash 4 * 4096 = 16384 bytes per iteration, so their rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * 4096);
}

}  // namespace

BENCHMARK(BM_Md2_FourSmall)->ArgName("together")->Arg(0)->Arg(1);
BENCHMARK(BM_Md2_TwoInTurn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md2_TwoPaired)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md2_Kdconf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md2_Nettle)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
