// Guarded reads and writes of large configuration files (groups of 16
// keys, 256 KiB, 4 MiB and 16 MiB), in the same run:
//  - BM_LargeGet / BM_LargeSet: kd_getcfg and kd_setcfg of one key in the
//    middle group, every check digesting the file (KDCONF_NO_CACHE set);
//  - BM_LargeGetCached: the read with the cache of verified digests
//    vouching for the unchanged file, so without its MD2 (hits_per_call
//    shows the share of checks the cache answered): the read and the parse.
// Their memory is measured by memory_bench.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "kdconf.h"
#include "store/digest_cache.h"
#include "store_root.h"

namespace {

const kdbench::SizedFile &file_of(std::size_t size) { return kdbench::sized_file("large", size); }

void BM_LargeGet(benchmark::State &state) {
  const kdbench::SizedFile &f = file_of(static_cast<std::size_t>(state.range(0)));
  setenv("KDCONF_NO_CACHE", "1", 1);
  char buf[64];
  for (auto _ : state) {
    if (kd_getcfg(f.name.c_str(), f.group.c_str(), "k7", buf, sizeof buf) != 0)
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf);
  }
  unsetenv("KDCONF_NO_CACHE");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}

void BM_LargeGetCached(benchmark::State &state) {
  const kdbench::SizedFile &f = file_of(static_cast<std::size_t>(state.range(0)));
  // The file's times are older than this granularity by the time it is
  // first read, so that read is remembered.
  kdconf::digest_cache::set_granularity_for_testing(1000000);
  usleep(20000);
  char buf[64];
  kd_getcfg(f.name.c_str(), f.group.c_str(), "k7", buf, sizeof buf);
  const std::uint64_t hits = kdconf::digest_cache::hits_for_testing();
  for (auto _ : state) {
    if (kd_getcfg(f.name.c_str(), f.group.c_str(), "k7", buf, sizeof buf) != 0)
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buf);
  }
  state.counters["hits_per_call"] =
      static_cast<double>(kdconf::digest_cache::hits_for_testing() - hits) /
      static_cast<double>(state.iterations());
  kdconf::digest_cache::set_granularity_for_testing(kdconf::digest_cache::kDefaultGranularityNs);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}

void BM_LargeSet(benchmark::State &state) {
  const kdbench::SizedFile &f = file_of(static_cast<std::size_t>(state.range(0)));
  setenv("KDCONF_NO_CACHE", "1", 1);
  int n = 0;
  for (auto _ : state) {
    // Same length each time, so the file keeps its size.
    const char *v = (n++ & 1) ? "value-even-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                              : "value-odd-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
    if (kd_setcfg(f.name.c_str(), f.group.c_str(), "k7", v, 64) != 0)
      state.SkipWithError("write failed");
  }
  unsetenv("KDCONF_NO_CACHE");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}

void sizes(benchmark::internal::Benchmark *b) {
  b->Arg(256 << 10)->Arg(4 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_LargeGet)->Apply(sizes);
BENCHMARK(BM_LargeSet)->Apply(sizes);
BENCHMARK(BM_LargeGetCached)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
