// The memory of one operation on a configuration file, from 4 KiB to
// 16 MiB (groups of 16 keys of 40-byte values): the peak of the heap in
// use during the call above what was in use before it (heap_peak.h), as
// the counters peak_kib and peak_per_file_byte.
//  - BM_FirstReadPeak: kd_getcfg of a file the cache has not seen, whose
//    times are old enough for it to be remembered: the read, the check,
//    and the entries the cache keeps (files up to 512 KiB);
//  - BM_UncachedReadPeak: kd_getcfg with the cache off (KDCONF_NO_CACHE);
//  - BM_ListingPeak: kd_foreachcfg of every entry of a file the cache has
//    not seen, the callback doing nothing; BM_RememberedListingPeak the
//    next listing of the same file;
//  - BM_ReadCfgPeak: kd_readcfg, its copy of the file freed after;
//  - BM_WritePeak: kd_setcfg of one key, the value's length kept.
//
//   build-bench/bench/memory_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "heap_peak.h"
#include "kdconf.h"
#include "store/digest_cache.h"
#include "store_root.h"

namespace {

using File = kdbench::SizedFile;

// One signed file per size, its times old enough for the cache by the time
// it is read.
const File &file_of(std::size_t size) {
  const File &f = kdbench::sized_file("memory", size);
  kdconf::digest_cache::set_granularity_for_testing(1000000);
  usleep(2000);
  return f;
}

void report(benchmark::State &state, const File &f, long peak) {
  state.counters["peak_kib"] = static_cast<double>(peak) / 1024.0;
  state.counters["peak_per_file_byte"] = static_cast<double>(peak) / static_cast<double>(f.size);
}

// Runs `op` once per iteration on a freshly emptied cache (unless
// `remembered`: then after one run that the cache remembers), reporting
// the peak of the last run.
template <typename Op>
void measure(benchmark::State &state, bool cache, bool remembered, Op &&op) {
  const File &f = file_of(static_cast<std::size_t>(state.range(0)));
  if (cache) {
    unsetenv("KDCONF_NO_CACHE");
  } else {
    setenv("KDCONF_NO_CACHE", "1", 1);
  }
  op(f);  // libxml2 set up
  long peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    kdconf::digest_cache::clear_for_testing();
    if (remembered) op(f);
    state.ResumeTiming();
    kdbench::HeapPeak measure;
    if (op(f) != 0) state.SkipWithError("the operation failed");
    peak = measure.peak();
  }
  unsetenv("KDCONF_NO_CACHE");
  report(state, f, peak);
}

int read_one(const File &f) {
  char buf[64];
  return kd_getcfg(f.name.c_str(), f.group.c_str(), "k7", buf, sizeof buf);
}

int list_all(const File &f) {
  return kd_foreachcfg(
      f.name.c_str(), nullptr,
      [](void *, const char *, unsigned int, const char *, unsigned int, const char *value,
         size_t) { return value && value[0] == '\x01' ? 1 : 0; },
      nullptr);
}

void BM_FirstReadPeak(benchmark::State &state) { measure(state, true, false, read_one); }
void BM_UncachedReadPeak(benchmark::State &state) { measure(state, false, false, read_one); }
void BM_ListingPeak(benchmark::State &state) { measure(state, true, false, list_all); }
void BM_RememberedListingPeak(benchmark::State &state) { measure(state, true, true, list_all); }

void BM_ReadCfgPeak(benchmark::State &state) {
  measure(state, true, false, [](const File &f) {
    char *data = nullptr;
    size_t len = 0;
    int rc = kd_readcfg(f.name.c_str(), &data, &len);
    std::free(data);
    return rc;
  });
}

void BM_WritePeak(benchmark::State &state) {
  int n = 0;
  measure(state, true, false, [&n](const File &f) {
    // Same length each time, so the file keeps its size.
    const char *v = (n++ & 1) ? "value-even-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                              : "value-odd-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
    return kd_setcfg(f.name.c_str(), f.group.c_str(), "k7", v, 64);
  });
}

void sizes(benchmark::internal::Benchmark *b) {
  b->Arg(4 << 10)->Arg(64 << 10)->Arg(512 << 10)->Arg(4 << 20)->Arg(16 << 20);
  b->Iterations(1)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_FirstReadPeak)->Apply(sizes);
BENCHMARK(BM_UncachedReadPeak)->Apply(sizes);
BENCHMARK(BM_ListingPeak)->Apply(sizes);
BENCHMARK(BM_RememberedListingPeak)->Apply(sizes);
BENCHMARK(BM_ReadCfgPeak)->Apply(sizes);
BENCHMARK(BM_WritePeak)->Apply(sizes);

}  // namespace

int main(int argc, char **argv) {
  kdbench::count_libxml2_heap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
