// A listing against a read of one key of the same file, in the same run:
//  - BM_Read/get: kd_getcfg of one key of a 246 KiB file (100 groups of 50
//    keys), BM_Read/foreach: kd_foreachcfg of every entry of it, whose
//    callback only counts the entries and their bytes;
//  - each with the cache of verified files (cache: the file is remembered,
//    nothing is digested again) and with KDCONF_NO_CACHE set (no_cache:
//    every call digests the file).
// The ratio of foreach to get of the same mode is the listing's cost.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kdconf.h"
#include "store/digest_cache.h"
#include "store_root.h"

namespace {

using kdbench::root;

// The large file of store_bench: 100 groups of 50 keys, padded to 246 KiB.
std::string large_document() {
  std::string doc = "<config>\n";
  for (int g = 0; g < 100; ++g) {
    doc += " <g" + std::to_string(g) + ">\n";
    for (int k = 0; k < 50; ++k) {
      std::string v = "v" + std::to_string(g * 50 + k);
      v.resize(35, 'x');
      doc += "  <k" + std::to_string(k) + ">" + v + "</k" + std::to_string(k) + ">\n";
    }
    doc += " </g" + std::to_string(g) + ">\n";
  }
  doc += "</config>\n<!--";
  doc.resize(246 * 1024 - 4, ' ');
  return doc + "-->\n";
}

// Written once and signed; its times left to age past the granularity the
// cache assumes, so that reads may remember it.
void install_large() {
  static bool done = [] {
    FILE *f = std::fopen((root().dir + "/large.xml").c_str(), "w");
    const std::string doc = large_document();
    std::fwrite(doc.data(), 1, doc.size(), f);
    std::fclose(f);
    kd_signcfg(nullptr, "large.xml");
    kdconf::digest_cache::set_granularity_for_testing(1000000);
    usleep(20000);
    return true;
  }();
  (void)done;
}

struct Tally {
  std::size_t entries = 0, bytes = 0;
};

int count(void *ctx, const char *, unsigned, const char *, unsigned, const char *, size_t len) {
  auto *t = static_cast<Tally *>(ctx);
  ++t->entries;
  t->bytes += len;
  return 0;
}

enum Mode { get_cached, foreach_cached, get_uncached, foreach_uncached };

void BM_Read(benchmark::State &state, Mode mode) {
  install_large();
  const bool cache = mode == get_cached || mode == foreach_cached;
  if (cache) {
    unsetenv("KDCONF_NO_CACHE");
  } else {
    setenv("KDCONF_NO_CACHE", "1", 1);
  }
  char buf[64];
  kd_getcfg("large.xml", "g50", "k25", buf, sizeof buf);  // digests and remembers
  kd_getcfg("large.xml", "g50", "k25", buf, sizeof buf);
  Tally tally;
  for (auto _ : state) {
    int rc;
    if (mode == get_cached || mode == get_uncached) {
      rc = kd_getcfg("large.xml", "g50", "k25", buf, sizeof buf);
      benchmark::DoNotOptimize(buf);
    } else {
      rc = kd_foreachcfg("large.xml", nullptr, count, &tally);
    }
    if (rc != 0) state.SkipWithError("read failed");
  }
  if (tally.entries) {
    state.counters["entries_per_call"] = benchmark::Counter(
        static_cast<double>(tally.entries) / static_cast<double>(state.iterations()));
  }
  unsetenv("KDCONF_NO_CACHE");
}
BENCHMARK_CAPTURE(BM_Read, get_cache, get_cached)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read, foreach_cache, foreach_cached)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read, get_no_cache, get_uncached)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Read, foreach_no_cache, foreach_uncached)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
